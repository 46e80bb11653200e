#include "engine/plain_scan.h"

#include "engine/class_merge.h"

#include <algorithm>
#include <string_view>

namespace kiln {

std::vector<RecordRules> plainRules(const RecordTable& records) {
  std::vector<RecordRules> all(records.size());
  for (size_t c = 0; c < all.size(); ++c) rulesOf(records, c, all[c]);
  return all;
}

FeatureStringLists plainLists(const RecordTable& records) {
  FeatureStringLists lists;
  for (size_t c = 0; c < records.size(); ++c) {
    for (size_t j = 0; j < records.featureCount(c); ++j) {
      std::optional<FeatureRule> rule;
      (void)decodeFeatureHeader(lists, records.featureType(c, j), records.featureBlob(c, j), rule);
    }
  }
  sortUniqueByBytes(lists.classPrefixes);
  sortUniqueReversed(lists.classSuffixes);
  return lists;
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
