// The scan as it was before the rule index, kept as the oracle the index is tested against: every
// record's rules decoded, the string lists of every rule, and the class and constant hits found by
// the linear merges and one binary search per constant. Built into the tests only. Pure
// functions; any thread.
#ifndef AMSCAN_ENGINE_PLAIN_SCAN_H_
#define AMSCAN_ENGINE_PLAIN_SCAN_H_

#include "database/feature_rule.h"
#include "database/record_table.h"
#include "engine/rule_match.h"

#include <string>
#include <vector>

namespace kiln {

// Per record, at its position, the decoded rules.
std::vector<RecordRules> plainRules(const RecordTable& records);

// The strings of all rules: the class prefixes (ascending in byte order, unique), the class
// suffixes (ascending by reversedLess, unique) and the constant strings (in decoding order,
// repeats kept).
FeatureStringLists plainLists(const RecordTable& records);

// Fills prefixHits and suffixHits from the class names of features.apk (a loaded DEX needed),
// merging them with `prefixes` (ascending, unique, byte order) and `suffixes` (ascending, unique,
// reversedLess). Nothing is added when there is no package or its class names are not available.
// Holds one copy of the names (bounded by ApkOptions::maxNameBytes) and a view of each.
void collectClassHits(ApkFeatures& features, const std::vector<std::string>& prefixes,
                      const std::vector<std::string>& suffixes);

// Fills constantHits with the entries of `constants` that the loaded DEX string table of
// features.apk holds exactly, each found by binary search in the table as stored.
void collectConstantHits(ApkFeatures& features, const std::vector<std::string>& constants);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_PLAIN_SCAN_H_
