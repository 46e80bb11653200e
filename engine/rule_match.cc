#include "engine/rule_match.h"

#include "engine/class_merge.h"
#include "engine/feature_kind.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kiln {

bool matchRule(const RuleSlot& slot, const ApkKey& request, const ApkFeatures& features) {
  if (!slot.rule.has_value() || !isFeatureType(slot.type) || featureType(*slot.rule) != slot.type) {
    return false;
  }
  return ruleHolds(*slot.rule, MatchContext{request, features});
}

bool matchRecord(const RecordRules& slots, const ApkKey& request, const ApkFeatures& features) {
  return !slots.empty() && std::all_of(slots.begin(), slots.end(), [&](const RuleSlot& slot) {
    return matchRule(slot, request, features);
  });
}

void collectClassHits(ApkFeatures& features, const std::vector<std::string>& prefixes,
                      const std::vector<std::string>& suffixes) {
  if (features.apk == nullptr) return;
  std::vector<std::string> byBytes;
  if (features.apk->classNames(byBytes) != kApkOk) return;
  // One copy of the names: sorted in byte order, repeats dropped (a repeated name cannot change
  // what either merge finds), and the suffix order as views into it.
  std::sort(byBytes.begin(), byBytes.end());
  byBytes.erase(std::unique(byBytes.begin(), byBytes.end()), byBytes.end());
  std::vector<std::string_view> reversed(byBytes.begin(), byBytes.end());
  std::sort(reversed.begin(), reversed.end(), reversedLess);
  mergePrefixHits(prefixes, byBytes, features.prefixHits);
  mergeSuffixHits(suffixes, reversed, features.suffixHits);
}

// Every DEX image of the package is searched in its own string table, which the DEX format keeps
// sorted; a table stored out of order can hide entries, and that is accepted.
void collectConstantHits(ApkFeatures& features, const std::vector<std::string>& constants) {
  if (features.apk == nullptr) return;
  for (const std::string& text : constants) {
    if (features.apk->containsStringConstant(text)) features.constantHits.insert(text);
  }
}

}  // namespace kiln
