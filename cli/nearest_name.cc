#include "cli/nearest_name.h"

#include "base/edit_distance.h"

#include <algorithm>

namespace kiln {
namespace {

constexpr size_t kLongestCompared = 64;

}  // namespace

std::string nearestName(std::string_view word, const std::vector<std::string>& candidates) {
  const size_t most = std::clamp<size_t>(word.size() / 3, 1, 3);
  std::string best;
  size_t bestDistance = most + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance =
        editDistance(word.substr(0, kLongestCompared),
                     std::string_view(candidate).substr(0, kLongestCompared), LetterCase::kIgnored);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace kiln
