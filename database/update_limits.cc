/*
 * Measures a list of records against a set of bounds and words the first one passed; an empty
 * string means none was. updateLimitPassed checks the record count before walking the list, then
 * takes each record through recordLimitPassed and its texts through featureTextLimitPassed, and
 * compares the summed text last. Each comparison is strict, so a value equal to its limit is
 * accepted.
 */
#include "database/update_limits.h"

#include "database/server_feature.h"

#include <cstdint>
#include <string_view>

namespace kiln {
namespace {

std::string above(const std::string& what, uint64_t limit) {
  return what + ", above the limit of " + std::to_string(limit);
}

uint64_t textBytes(const VirusInfo& info) {
  uint64_t bytes = info.name1.size() + info.text4.size() + info.text8.size() + info.text13.size();
  for (const VirusFeature& feature : info.features) bytes += feature.text.size();
  return bytes;
}

// Counts the features before scanning any text: with a limit of 10000, record 7 with 10001
// features gives "record 7: 10001 features, above the limit of 10000".
std::string recordLimitPassed(const VirusInfo& info, const UpdateLimits& limits) {
  const std::string record = "record " + std::to_string(info.id) + ": ";
  if (info.features.size() > limits.maxFeaturesPerRecord) {
    return above(record + std::to_string(info.features.size()) + " features",
                 limits.maxFeaturesPerRecord);
  }
  for (const VirusFeature& feature : info.features) {
    if (std::string passed = featureTextLimitPassed(feature.text, limits); !passed.empty()) {
      return record + passed;
    }
  }
  return {};
}

}  // namespace

UpdateLimits localRuleFileLimits() {
  UpdateLimits limits;
  limits.maxRecords = UINT32_MAX;
  // A uint64_t total cannot exceed this, so the total check never refuses.
  limits.maxTotalBytes = UINT64_MAX;
  return limits;
}

uint64_t featurePieceCount(std::string_view text) {
  uint64_t count = 0;
  forEachFeatureTextPiece(text, [&](std::string_view) { ++count; });
  return count;
}

std::string featureTextLimitPassed(std::string_view text, const UpdateLimits& limits) {
  const uint64_t pieces = featurePieceCount(text);
  if (pieces > limits.maxPiecesPerText) {
    return above("a feature text of " + std::to_string(pieces) + " pieces",
                 limits.maxPiecesPerText);
  }
  // Reached only when the piece count is within bounds: one unbroken piece of 4194305 bytes is
  // refused here under the default limits.
  if (text.size() > limits.maxTextBytes) {
    return above("a feature text of " + std::to_string(text.size()) + " bytes",
                 limits.maxTextBytes);
  }
  return {};
}

std::string updateLimitPassed(const std::vector<VirusInfo>& virusList, const UpdateLimits& limits) {
  if (virusList.size() > limits.maxRecords) {
    return above("the update: " + std::to_string(virusList.size()) + " records", limits.maxRecords);
  }
  uint64_t total = 0;
  for (const VirusInfo& info : virusList) {
    if (std::string passed = recordLimitPassed(info, limits); !passed.empty()) return passed;
    total += textBytes(info);
  }
  // Compared after the loop, so a single record past its own bounds is reported ahead of the
  // total.
  if (total > limits.maxTotalBytes) {
    return above("the update: " + std::to_string(total) + " bytes of text", limits.maxTotalBytes);
  }
  return {};
}

}  // namespace kiln
