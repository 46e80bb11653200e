// The eleven feature records a FeatureHeader blob can hold, one per feature type 1001..1011.
//
// Each record is the value under the key "ft" of a version-3 UniAttribute (the blob), written as
// a struct under tag 0 with its fields in tag order. Plain values with no dependencies beyond the
// codec's field declarations, so readers that only test features (the APK reader, the engine)
// can include this header alone. kType is the feature type; kKindName is the short name that
// text forms of rules (the amscan tool's rule files) use. Each record is written once over its text
// type: std::string for the owning form, std::string_view for one read in place.
#ifndef AMSCAN_DATABASE_FEATURE_RECORDS_H_
#define AMSCAN_DATABASE_FEATURE_RECORDS_H_

#include "codec/tlv_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

// The list of the scanner's index that a kind's strings go to: class names are searched for its
// prefixes or suffixes, the DEX string tables for its constants. listed() gives the strings.
enum class FeatureList { kNone, kClassPrefixes, kClassSuffixes, kConstantStrings };

// The strings of a kind that feeds no list.
template <class Text>
const std::vector<Text>& noTexts() {
  static const std::vector<Text> kNone;
  return kNone;
}

// The feature holds when the package's name equals one of `names`.
template <class Text = std::string>
struct PackageNameOf {
  static constexpr const char* kTypeName = "AMF.PackageName";
  static constexpr const char* kKindName = "PackageName";
  static constexpr int32_t kType = 1001;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<Text> names;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.names, kRequired);
  }
  bool operator==(const PackageNameOf&) const = default;
};
using PackageName = PackageNameOf<>;

// The feature holds when the certificate digest equals one of `digests`, ignoring case.
template <class Text = std::string>
struct CertMd5Of {
  static constexpr const char* kTypeName = "AMF.CertMd5";
  static constexpr const char* kKindName = "CertMd5";
  static constexpr int32_t kType = 1002;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<Text> digests;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.digests, kRequired);
  }
  bool operator==(const CertMd5Of&) const = default;
};
using CertMd5 = CertMd5Of<>;

// The feature holds when the package's size equals one of `sizes`.
template <class Text = std::string>
struct ApkSizeOf {
  static constexpr const char* kTypeName = "AMF.ApkSize";
  static constexpr const char* kKindName = "ApkSize";
  static constexpr int32_t kType = 1003;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<int32_t> sizes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.sizes, kRequired);
  }
  bool operator==(const ApkSizeOf&) const = default;
};
using ApkSize = ApkSizeOf<>;

// The feature holds when one of the package's classes carries one of `prefixes`.
template <class Text = std::string>
struct ClassPrefixOf {
  static constexpr const char* kTypeName = "AMF.ClassPrefix";
  static constexpr const char* kKindName = "ClassPrefix";
  static constexpr int32_t kType = 1004;
  static constexpr FeatureList kFeeds = FeatureList::kClassPrefixes;
  const std::vector<Text>& listed() const { return prefixes; }
  std::vector<Text> prefixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.prefixes, kRequired);
  }
  bool operator==(const ClassPrefixOf&) const = default;
};
using ClassPrefix = ClassPrefixOf<>;

// The feature holds when one of the package's classes carries one of `suffixes`.
template <class Text = std::string>
struct ClassSuffixOf {
  static constexpr const char* kTypeName = "AMF.ClassSuffix";
  static constexpr const char* kKindName = "ClassSuffix";
  static constexpr int32_t kType = 1005;
  static constexpr FeatureList kFeeds = FeatureList::kClassSuffixes;
  const std::vector<Text>& listed() const { return suffixes; }
  std::vector<Text> suffixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.suffixes, kRequired);
  }
  bool operator==(const ClassSuffixOf&) const = default;
};
using ClassSuffix = ClassSuffixOf<>;

// The feature holds when the archive has an entry named exactly `entryName` whose uncompressed
// size is `entrySize` (-1: any) and whose CRC-32 as hexadecimal text is `entryCrc`, ignoring
// case ("*": any).
template <class Text = std::string>
struct ZipEntryOf {
  static constexpr const char* kTypeName = "AMF.ZipEntry";
  static constexpr const char* kKindName = "ZipEntry";
  static constexpr int32_t kType = 1006;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  static constexpr int32_t kAnySize = -1;
  Text entryName;
  int32_t entrySize = 0;
  Text entryCrc;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.entryName, kRequired);
    f(1, self.entrySize, kOptional);
    f(2, self.entryCrc, kOptional);
  }
  bool operator==(const ZipEntryOf&) const = default;
};
using ZipEntry = ZipEntryOf<>;

// The feature holds when classes.dex holds one of `strings`.
template <class Text = std::string>
struct ConstantStringOf {
  static constexpr const char* kTypeName = "AMF.ConstantString";
  static constexpr const char* kKindName = "ConstantString";
  static constexpr int32_t kType = 1007;
  static constexpr FeatureList kFeeds = FeatureList::kConstantStrings;
  const std::vector<Text>& listed() const { return strings; }
  std::vector<Text> strings;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.strings, kRequired);
  }
  bool operator==(const ConstantStringOf&) const = default;
};
using ConstantString = ConstantStringOf<>;

// The feature holds when the version code lies in one range lows[i]..highs[i], both included;
// lists of different lengths never hold.
template <class Text = std::string>
struct ApkVersionOf {
  static constexpr const char* kTypeName = "AMF.ApkVersion";
  static constexpr const char* kKindName = "ApkVersion";
  static constexpr int32_t kType = 1008;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<int32_t> lows;
  std::vector<int32_t> highs;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.lows, kRequired);
    f(1, self.highs, kRequired);
  }
  bool operator==(const ApkVersionOf&) const = default;
};
using ApkVersion = ApkVersionOf<>;

// The feature holds when at least `minCount` of `suffixes` were found among the classes.
template <class Text = std::string>
struct MinClassSuffixOf {
  static constexpr const char* kTypeName = "AMF.MinClassSuffix";
  static constexpr const char* kKindName = "MinClassSuffix";
  static constexpr int32_t kType = 1009;
  static constexpr FeatureList kFeeds = FeatureList::kClassSuffixes;
  const std::vector<Text>& listed() const { return suffixes; }
  int32_t minCount = 0;
  std::vector<Text> suffixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.minCount, kRequired);
    f(1, self.suffixes, kRequired);
  }
  bool operator==(const MinClassSuffixOf&) const = default;
};
using MinClassSuffix = MinClassSuffixOf<>;

// The feature holds when the SHA-256 of the whole package file, as 64 hex digits, equals one of
// `digests`, ignoring case. The digest a hash list or an indicator feed gives for a sample.
template <class Text = std::string>
struct PackageSha256Of {
  static constexpr const char* kTypeName = "AMF.PackageSha256";
  static constexpr const char* kKindName = "PackageSha256";
  static constexpr int32_t kType = 1010;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<Text> digests;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.digests, kRequired);
  }
  bool operator==(const PackageSha256Of&) const = default;
};
using PackageSha256 = PackageSha256Of<>;

// The feature holds when the SHA-256 of one of the package's DEX images, as extracted, equals
// one of `digests`, ignoring case.
template <class Text = std::string>
struct DexSha256Of {
  static constexpr const char* kTypeName = "AMF.DexSha256";
  static constexpr const char* kKindName = "DexSha256";
  static constexpr int32_t kType = 1011;
  static constexpr FeatureList kFeeds = FeatureList::kNone;
  const std::vector<Text>& listed() const { return noTexts<Text>(); }
  std::vector<Text> digests;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.digests, kRequired);
  }
  bool operator==(const DexSha256Of&) const = default;
};
using DexSha256 = DexSha256Of<>;

}  // namespace kiln

#endif  // AMSCAN_DATABASE_FEATURE_RECORDS_H_
