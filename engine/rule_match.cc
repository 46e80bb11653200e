/*
 * Decodes a record's stored features into rule slots and tests them against one scanned package.
 * rulesOf fills the slots, matchRecord walks them, and matchRule checks each slot before ruleHolds
 * does the comparison.
 */
#include "engine/rule_match.h"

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
  // all_of is true for an empty range, so the empty check keeps a record without features from
  // matching every package.
  return !slots.empty() && std::all_of(slots.begin(), slots.end(), [&](const RuleSlot& slot) {
    return matchRule(slot, request, features);
  });
}

void rulesOf(const RecordTable& records, size_t position, RecordRules& rules) {
  std::vector<RecordTable::FeatureSpan> features;
  records.features(position, features);
  rules.resize(features.size());
  for (size_t j = 0; j < rules.size(); ++j) {
    RuleSlot& slot = rules[j];
    slot.type = features[j].type;
    // resize keeps the old elements of a reused vector, so this drops a rule left from an earlier
    // record.
    slot.rule.reset();
    (void)decodeFeatureRule(slot.type, features[j].blob, slot.rule);
  }
}

}  // namespace kiln
