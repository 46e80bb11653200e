// The nine feature records a FeatureHeader blob can hold, one per feature type 1001..1009.
//
// Each record is the value under the key "ft" of a version-3 UniAttribute (the blob), written as
// a struct under tag 0 with its fields in tag order. Plain values with no dependencies beyond the
// codec's field declarations, so readers that only test features (the APK reader, the engine)
// can include this header alone. kType is the feature type; kKindName is the short name that
// text forms of rules (the amscan tool's rule files) use.
#ifndef AMSCAN_DATABASE_FEATURE_RECORDS_H_
#define AMSCAN_DATABASE_FEATURE_RECORDS_H_

#include "codec/tlv_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

// The feature holds when the package's name equals one of `names`.
struct PackageName {
  static constexpr const char* kTypeName = "AMF.PackageName";
  static constexpr const char* kKindName = "PackageName";
  static constexpr int32_t kType = 1001;
  std::vector<std::string> names;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.names, kRequired);
  }
  bool operator==(const PackageName&) const = default;
};

// The feature holds when the certificate digest equals one of `digests`, ignoring case.
struct CertMd5 {
  static constexpr const char* kTypeName = "AMF.CertMd5";
  static constexpr const char* kKindName = "CertMd5";
  static constexpr int32_t kType = 1002;
  std::vector<std::string> digests;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.digests, kRequired);
  }
  bool operator==(const CertMd5&) const = default;
};

// The feature holds when the package's size equals one of `sizes`.
struct ApkSize {
  static constexpr const char* kTypeName = "AMF.ApkSize";
  static constexpr const char* kKindName = "ApkSize";
  static constexpr int32_t kType = 1003;
  std::vector<int32_t> sizes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.sizes, kRequired);
  }
  bool operator==(const ApkSize&) const = default;
};

// The feature holds when one of the package's classes carries one of `prefixes`.
struct ClassPrefix {
  static constexpr const char* kTypeName = "AMF.ClassPrefix";
  static constexpr const char* kKindName = "ClassPrefix";
  static constexpr int32_t kType = 1004;
  std::vector<std::string> prefixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.prefixes, kRequired);
  }
  bool operator==(const ClassPrefix&) const = default;
};

// The feature holds when one of the package's classes carries one of `suffixes`.
struct ClassSuffix {
  static constexpr const char* kTypeName = "AMF.ClassSuffix";
  static constexpr const char* kKindName = "ClassSuffix";
  static constexpr int32_t kType = 1005;
  std::vector<std::string> suffixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.suffixes, kRequired);
  }
  bool operator==(const ClassSuffix&) const = default;
};

// The feature holds when the archive has an entry named exactly `entryName` whose uncompressed
// size is `entrySize` (-1: any) and whose CRC-32 as hexadecimal text is `entryCrc`, ignoring
// case ("*": any).
struct ZipEntry {
  static constexpr const char* kTypeName = "AMF.ZipEntry";
  static constexpr const char* kKindName = "ZipEntry";
  static constexpr int32_t kType = 1006;
  static constexpr int32_t kAnySize = -1;
  std::string entryName;
  int32_t entrySize = 0;
  std::string entryCrc;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.entryName, kRequired);
    f(1, self.entrySize, kOptional);
    f(2, self.entryCrc, kOptional);
  }
  bool operator==(const ZipEntry&) const = default;
};

// The feature holds when classes.dex holds one of `strings`.
struct ConstantString {
  static constexpr const char* kTypeName = "AMF.ConstantString";
  static constexpr const char* kKindName = "ConstantString";
  static constexpr int32_t kType = 1007;
  std::vector<std::string> strings;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.strings, kRequired);
  }
  bool operator==(const ConstantString&) const = default;
};

// The feature holds when the version code lies in one range lows[i]..highs[i], both included;
// lists of different lengths never hold.
struct ApkVersion {
  static constexpr const char* kTypeName = "AMF.ApkVersion";
  static constexpr const char* kKindName = "ApkVersion";
  static constexpr int32_t kType = 1008;
  std::vector<int32_t> lows;
  std::vector<int32_t> highs;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.lows, kRequired);
    f(1, self.highs, kRequired);
  }
  bool operator==(const ApkVersion&) const = default;
};

// The feature holds when at least `minCount` of `suffixes` were found among the classes.
struct MinClassSuffix {
  static constexpr const char* kTypeName = "AMF.MinClassSuffix";
  static constexpr const char* kKindName = "MinClassSuffix";
  static constexpr int32_t kType = 1009;
  int32_t minCount = 0;
  std::vector<std::string> suffixes;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.minCount, kRequired);
    f(1, self.suffixes, kRequired);
  }
  bool operator==(const MinClassSuffix&) const = default;
};

}  // namespace kiln

#endif  // AMSCAN_DATABASE_FEATURE_RECORDS_H_
