// The two class-name merges of the scan before the rule index, kept with the scan of plain_scan.h
// as the oracle of the index's tests, and the orders they rely on (reversedLess: rule_index.h).
//
// A scan compares the package's class names against every class prefix and class suffix of the
// database in one linear pass per list: both sides are sorted the same way, and a name position
// only ever moves forward. Prefixes and names sorted for the prefix pass use plain byte order
// (unsigned bytes, a proper prefix first); suffixes and names for the suffix pass use
// reversedLess. Pure functions: any number of threads may call them on distinct outputs.
#ifndef AMSCAN_ENGINE_CLASS_MERGE_H_
#define AMSCAN_ENGINE_CLASS_MERGE_H_

#include "engine/rule_index.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// Sorts `list` ascending in byte order and drops repeated strings.
void sortUniqueByBytes(std::vector<std::string>& list);
// Sorts `list` ascending by reversedLess and drops repeated strings.
void sortUniqueReversed(std::vector<std::string>& list);

// Prefix pass. `prefixes` ascending and unique in byte order, `names` ascending in byte order.
// Inserts into `hits` each prefix with which the name it meets begins, comparing the way strncmp
// compares the first prefix-length bytes (a name shorter than the prefix compares at its end).
void mergePrefixHits(const std::vector<std::string>& prefixes,
                     const std::vector<std::string>& names, std::set<std::string>& hits);
// The same over views of names (which must outlive the call).
void mergePrefixHits(const std::vector<std::string>& prefixes,
                     const std::vector<std::string_view>& names, std::set<std::string>& hits);

// Suffix pass. `suffixes` ascending and unique by reversedLess, `names` ascending by
// reversedLess. Inserts into `hits` each suffix that the name it meets ends with (or equals). An
// empty name or an empty suffix matches nothing.
void mergeSuffixHits(const std::vector<std::string>& suffixes,
                     const std::vector<std::string>& names, std::set<std::string>& hits);
// The same over views of names (which must outlive the call).
void mergeSuffixHits(const std::vector<std::string>& suffixes,
                     const std::vector<std::string_view>& names, std::set<std::string>& hits);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_CLASS_MERGE_H_
