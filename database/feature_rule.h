// FeatureRule is the decoded form of one FeatureHeader: exactly one of the eleven feature records.
//
// The variant's alternatives stand in feature-type order, so the type of a rule is
// kFirstFeatureType + index(); a rule owns its strings and lists and is destroyed like any value.
// decodeFeatureHeader also feeds the scanner's three string lists (FeatureStringLists), which the
// rule index sorts afterwards. Pure functions: any number of threads may call them on distinct
// arguments.
#ifndef AMSCAN_DATABASE_FEATURE_RULE_H_
#define AMSCAN_DATABASE_FEATURE_RULE_H_

#include "codec/tlv_format.h"
#include "database/feature_records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiln {

using FeatureRule =
    std::variant<PackageName, CertMd5, ApkSize, ClassPrefix, ClassSuffix, ZipEntry, ConstantString,
                 ApkVersion, MinClassSuffix, PackageSha256, DexSha256>;
// The same read in place: its strings view the blob it was decoded from.
template <class Text>
using FeatureRuleOf =
    std::variant<PackageNameOf<Text>, CertMd5Of<Text>, ApkSizeOf<Text>, ClassPrefixOf<Text>,
                 ClassSuffixOf<Text>, ZipEntryOf<Text>, ConstantStringOf<Text>, ApkVersionOf<Text>,
                 MinClassSuffixOf<Text>, PackageSha256Of<Text>, DexSha256Of<Text>>;
using FeatureRuleView = FeatureRuleOf<std::string_view>;

inline constexpr int32_t kFirstFeatureType = 1001;
inline constexpr int32_t kLastFeatureType = 1011;
// Returned by featureTypeByName for a name that is no kind.
inline constexpr int32_t kNoFeatureType = 0;

// The strings decoding appends for the scanner's index.
struct FeatureStringLists {
  std::vector<std::string> classPrefixes;
  std::vector<std::string> classSuffixes;
  std::vector<std::string> constantStrings;
};

// The list of `lists` that is `list`; nullptr for FeatureList::kNone.
std::vector<std::string>* listOf(FeatureStringLists& lists, FeatureList list);

inline bool isFeatureType(int32_t type) {
  return type >= kFirstFeatureType && type <= kLastFeatureType;
}

// The feature type (1001..1011) of `rule`.
int32_t featureType(const FeatureRule& rule);

// "PackageName", "CertMd5", ... for 1001..1011; nullptr for any other type.
const char* featureKindName(int32_t type);

// The type whose kind name is exactly `name`; kNoFeatureType when none is.
int32_t featureTypeByName(std::string_view name);

// The rule of `type` with every field at its default; nullopt when `type` is not 1001..1011.
std::optional<FeatureRule> emptyFeatureRule(int32_t type);
std::optional<FeatureRuleView> emptyFeatureRuleView(int32_t type);

// Decodes `blob` as the feature record of `type`.
//  - kDbOk with the rule in `out` when it decodes; the strings of ClassPrefix (to classPrefixes),
//    ClassSuffix and MinClassSuffix (to classSuffixes) and ConstantString (to constantStrings)
//    are appended to `lists` in order, duplicates included;
//  - kDbOk with `out` and `lists` untouched when `type` is not 1001..1011;
//  - kDbFailed when the blob does not decode; `out` and `lists` untouched.
// Throws std::bad_alloc when memory runs out (`lists` may then hold part of the strings).
int decodeFeatureHeader(FeatureStringLists& lists, int32_t type, std::span<const uint8_t> blob,
                        std::optional<FeatureRule>& out);

// decodeFeatureHeader without the lists: the same results, nothing appended anywhere; but when
// memory runs out it throws std::bad_alloc instead of giving kDbFailed.
int decodeFeatureRule(int32_t type, std::span<const uint8_t> blob, std::optional<FeatureRule>& out);

// Returned by decodeFeatureRuleInPlace for a blob that decodes but whose value was written as a
// list of int8 fields: no view into the blob can hold its strings.
inline constexpr int kFeatureNotInPlace = 1;

// decodeFeatureRule with the strings of the rule viewing `blob`, which must outlive them: the
// same blobs decode, to the same rules, and the same results, but kFeatureNotInPlace (with `out`
// untouched) for a blob whose strings cannot be viewed there.
int decodeFeatureRuleInPlace(int32_t type, std::span<const uint8_t> blob,
                             std::optional<FeatureRuleView>& out);

// The blob of `rule`: a version-3 UniAttribute with the record under "ft". Returns kDbOk, or
// kDbFailed (a text longer than the codec allows) with `blob` unchanged.
int encodeFeatureRule(const FeatureRule& rule, Bytes& blob);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_FEATURE_RULE_H_
