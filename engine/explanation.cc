/*
 * Turns matching records into an explanation: one function collects what a single rule held on,
 * the other puts the matching positions into the order in which the verdict prefers them.
 */
#include "engine/explanation.h"

#include "engine/feature_kind.h"
#include "engine/verdict.h"

#include <algorithm>

namespace kiln {

FeatureEvidence explainRule(const RuleSlot& slot, size_t position, const ApkKey& request,
                            const ApkFeatures& features, const std::string& signature) {
  FeatureEvidence evidence;
  evidence.slot = position;
  evidence.type = slot.type;
  // A slot without a rule still reports its position and type, with no hits.
  if (!slot.rule.has_value()) return evidence;
  (void)ruleHolds(*slot.rule, MatchContext{request, features, signature}, &evidence.hits);
  return evidence;
}

std::vector<size_t> verdictOrder(const std::vector<MalwareRecord>& records,
                                 const std::vector<size_t>& matching) {
  std::vector<size_t> order;
  for (size_t position : matching) {
    // The comparison below indexes records by these positions, so one past the end must be dropped
    // first.
    if (position < records.size()) order.push_back(position);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const MalwareRecord& x = records[a];
    const MalwareRecord& y = records[b];
    if (categoryRank(x.category) != categoryRank(y.category)) {
      return categoryRank(x.category) < categoryRank(y.category);
    }
    // Priority counts only within the preferred category; elsewhere the later position wins
    // directly.
    if (x.category == kPreferredCategory && x.priority != y.priority) {
      return x.priority > y.priority;
    }
    return a > b;
  });
  return order;
}

}  // namespace kiln
