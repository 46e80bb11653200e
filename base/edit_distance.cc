/*
 * Measures how many edits separate two words and uses that to pick a suggestion for a mistyped
 * one. The distance is built row by row, one row for each byte of the first word, and the search
 * keeps the closest candidate within a limit set by length.
 */
#include "base/edit_distance.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kiln {

size_t editDistance(std::string_view a, std::string_view b, LetterCase letterCase) {
  const auto same = [letterCase](char x, char y) {
    if (letterCase == LetterCase::kExact) return x == y;
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  // Three rows of the classic table: the one before the previous is what a swap looks back to.
  std::vector<size_t> before(b.size() + 1);
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  // Row 0: an empty prefix of `a` becomes j bytes of `b` by j insertions.
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      size_t best = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        best = std::min(best, before[j - 2] + 1);
      }
      current[j] = best;
    }
    // The two swaps leave the finished row in `previous` and the one above it in `before`; the
    // oldest becomes `current` and is overwritten.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string_view nearestWord(std::string_view word, std::span<const std::string_view> candidates) {
  std::string_view nearest;
  bool found = false;
  size_t nearestDistance = 0;
  for (const std::string_view candidate : candidates) {
    if (candidate == word) continue;
    // For "detected" and "detected-only" the limit is 13 / 3 = 4, so a distance of 5 is refused.
    const size_t allowed = std::max<size_t>(1, std::max(word.size(), candidate.size()) / 3);
    const size_t distance = editDistance(word, candidate);
    if (distance <= allowed && (!found || distance < nearestDistance)) {
      found = true;
      nearest = candidate;
      nearestDistance = distance;
    }
  }
  return nearest;
}

}  // namespace kiln
