#include "engine/class_merge.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kiln {
namespace {

int signedByte(char c) { return static_cast<int8_t>(c); }
int unsignedByte(char c) { return static_cast<uint8_t>(c); }

// strncmp(name, prefix, prefix.size()) over the C strings of both: the comparison stops at the
// first difference or at a zero byte present in both.
int comparePrefix(std::string_view name, std::string_view prefix) {
  for (size_t k = 0; k < prefix.size(); ++k) {
    const int a = k < name.size() ? unsignedByte(name[k]) : 0;
    const int b = unsignedByte(prefix[k]);
    if (a != b) return a - b;
    if (a == 0) return 0;
  }
  return 0;
}

// Where a name stands against a suffix when both are read from the end: 0 when the name ends with
// the suffix; otherwise negative when the name comes first in reversedLess order (it differs by a
// smaller signed byte, or it is itself a proper ending of the suffix), positive when it comes
// after. A name that runs out is always the smaller: comparing its "zero byte" with the suffix's
// next byte as a signed value would put it after suffixes with a byte of 0x80 or more there, an
// order the names were not sorted in, and every later name ending with that suffix would be
// missed.
int compareSuffix(std::string_view name, std::string_view suffix) {
  size_t k = 0;
  while (k < name.size() && k < suffix.size() &&
         name[name.size() - 1 - k] == suffix[suffix.size() - 1 - k]) {
    ++k;
  }
  if (k == suffix.size()) return 0;
  if (k == name.size()) return -1;
  return signedByte(name[name.size() - 1 - k]) - signedByte(suffix[suffix.size() - 1 - k]);
}

template <class Less>
void sortUnique(std::vector<std::string>& list, Less less) {
  std::sort(list.begin(), list.end(), less);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void sortUniqueByBytes(std::vector<std::string>& list) {
  sortUnique(list, std::less<std::string>());
}

void sortUniqueReversed(std::vector<std::string>& list) {
  sortUnique(list, [](const std::string& a, const std::string& b) { return reversedLess(a, b); });
}

namespace {

template <class Name>
void prefixMerge(const std::vector<std::string>& prefixes, const std::vector<Name>& names,
                 std::set<std::string>& hits) {
  size_t j = 0;
  for (const std::string& prefix : prefixes) {
    while (j < names.size()) {
      const int order = comparePrefix(names[j], prefix);
      if (order == 0) {
        hits.insert(prefix);
        break;
      }
      if (order > 0) break;
      ++j;
    }
    if (j == names.size()) return;
  }
}

template <class Name>
void suffixMerge(const std::vector<std::string>& suffixes, const std::vector<Name>& names,
                 std::set<std::string>& hits) {
  size_t j = 0;
  for (const std::string& suffix : suffixes) {
    if (suffix.empty()) continue;
    while (j < names.size()) {
      // An empty name sorts first and can end with no suffix: step over it.
      if (names[j].empty()) {
        ++j;
        continue;
      }
      const int order = compareSuffix(names[j], suffix);
      if (order == 0) {
        hits.insert(suffix);
        break;
      }
      if (order > 0) break;
      ++j;
    }
    if (j == names.size()) return;
  }
}

}  // namespace

void mergePrefixHits(const std::vector<std::string>& prefixes,
                     const std::vector<std::string>& names, std::set<std::string>& hits) {
  prefixMerge(prefixes, names, hits);
}

void mergePrefixHits(const std::vector<std::string>& prefixes,
                     const std::vector<std::string_view>& names, std::set<std::string>& hits) {
  prefixMerge(prefixes, names, hits);
}

void mergeSuffixHits(const std::vector<std::string>& suffixes,
                     const std::vector<std::string>& names, std::set<std::string>& hits) {
  suffixMerge(suffixes, names, hits);
}

void mergeSuffixHits(const std::vector<std::string>& suffixes,
                     const std::vector<std::string_view>& names, std::set<std::string>& hits) {
  suffixMerge(suffixes, names, hits);
}

}  // namespace kiln
