/*
 * Decides whether a scanned package satisfies the rules stored for a record. Hits come first:
 * collectClassHits and collectConstantHits reduce the package's contents to the sets in
 * ApkFeatures. matchRecord then passes its slots one by one to matchRule, which picks the matches
 * overload for the kind of rule held. The overloads that read those sets can hold only for strings
 * that were handed to the collectors, so the collectors must run before matching, with lists that
 * cover the rules to be tested.
 */
#include "engine/rule_match.h"

#include "base/ascii.h"
#include "engine/class_merge.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kiln {
namespace {

bool anyHit(const std::set<std::string>& hits, const std::vector<std::string>& listed) {
  if (hits.empty()) return false;
  return std::any_of(listed.begin(), listed.end(),
                     [&](const std::string& s) { return hits.count(s) != 0; });
}

bool matches(const PackageName& rule, const ApkKey& request, const ApkFeatures&) {
  return std::find(rule.names.begin(), rule.names.end(), request.packageName) != rule.names.end();
}

bool matches(const CertMd5& rule, const ApkKey& request, const ApkFeatures& features) {
  return std::any_of(rule.digests.begin(), rule.digests.end(), [&](const std::string& d) {
    return equalsIgnoringAsciiCase(d, request.certMd5) ||
           std::any_of(
               features.signerDigests.begin(), features.signerDigests.end(),
               [&](const std::string& signer) { return equalsIgnoringAsciiCase(d, signer); });
  });
}

bool matches(const ApkSize& rule, const ApkKey& request, const ApkFeatures&) {
  return std::find(rule.sizes.begin(), rule.sizes.end(), request.apkSize) != rule.sizes.end();
}

bool matches(const ClassPrefix& rule, const ApkKey&, const ApkFeatures& features) {
  return anyHit(features.prefixHits, rule.prefixes);
}

bool matches(const ClassSuffix& rule, const ApkKey&, const ApkFeatures& features) {
  return anyHit(features.suffixHits, rule.suffixes);
}

bool matches(const ZipEntry& rule, const ApkKey&, const ApkFeatures& features) {
  // The null test has to come first, since a package that could not be opened leaves no object to
  // ask.
  return features.apk != nullptr &&
         features.apk->matchesZipEntry(rule.entryName, rule.entrySize, rule.entryCrc);
}

bool matches(const ConstantString& rule, const ApkKey&, const ApkFeatures& features) {
  return anyHit(features.constantHits, rule.strings);
}

bool matches(const ApkVersion& rule, const ApkKey& request, const ApkFeatures&) {
  if (rule.lows.size() != rule.highs.size()) return false;
  for (size_t k = 0; k < rule.lows.size(); ++k) {
    // Lows and highs pair up by index, and both ends are inclusive: lows {10, 30} with highs {19,
    // 39} accept 19 and 30 but not 25.
    if (rule.lows[k] <= request.versionCode && request.versionCode <= rule.highs[k]) return true;
  }
  return false;
}

// A suffix listed twice counts twice.
bool matches(const MinClassSuffix& rule, const ApkKey&, const ApkFeatures& features) {
  // Without this test a minCount of zero or less would hold for a package with no suffix hits,
  // because 0 >= 0 is true.
  if (features.suffixHits.empty()) return false;
  int64_t found = 0;
  for (const std::string& suffix : rule.suffixes) {
    if (features.suffixHits.count(suffix) != 0) ++found;
  }
  return found >= rule.minCount;
}

}  // namespace

bool matchRule(const RuleSlot& slot, const ApkKey& request, const ApkFeatures& features) {
  // has_value is tested first because featureType and the visit below both dereference the
  // optional.
  if (!slot.rule.has_value() || !isFeatureType(slot.type) || featureType(*slot.rule) != slot.type) {
    return false;
  }
  return std::visit([&](const auto& rule) { return matches(rule, request, features); }, *slot.rule);
}

bool matchRecord(const RecordRules& slots, const ApkKey& request, const ApkFeatures& features) {
  // all_of is true for an empty range, so without the empty test a record with no slots would
  // match every package.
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
  // unique drops only neighbouring repeats, so it relies on the sort before it.
  byBytes.erase(std::unique(byBytes.begin(), byBytes.end()), byBytes.end());
  // The views point into the strings of byBytes, so they are taken after the erase and byBytes
  // must stay unchanged until both merges are done.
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
