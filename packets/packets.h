// The structs exchanged with the managed caller, each travelling as the one value of a version-3
// UniAttribute packet under its key:
//
//   "ak"  ApkKey                 request of a scan
//   "qsr" AvScanResult           verdict of a scan
//   "vci" VirusClientInfo        database header, as the client holds it
//   "vsi" VirusServerInfo        the server's description of an update
//   "vil" list of VirusInfo      the malware records of an update
//
// Plain values: a new struct holds 0, empty strings and empty lists. Fields are declared once, in
// ascending tag order, with their required flags (see codec/tlv_format.h).
#ifndef AMSCAN_PACKETS_PACKETS_H_
#define AMSCAN_PACKETS_PACKETS_H_

#include "codec/tlv_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

inline constexpr const char* kApkKeyKey = "ak";
inline constexpr const char* kScanResultKey = "qsr";
inline constexpr const char* kClientInfoKey = "vci";
inline constexpr const char* kServerInfoKey = "vsi";
inline constexpr const char* kVirusListKey = "vil";

// The package to scan.
struct ApkKey {
  static constexpr const char* kTypeName = "ORBIS.ApkKey";
  std::string packageName;
  std::string text1;    // echoed into the result
  std::string certMd5;  // hexadecimal text; empty: the scan computes it
  std::string text3;    // echoed into the result
  int32_t versionCode = 0;
  int32_t apkSize = 0;
  std::string apkPath;
  int32_t number7 = 0;  // echoed into the result

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.packageName, kRequired);
    f(1, self.text1, kRequired);
    f(2, self.certMd5, kRequired);
    f(3, self.text3, kRequired);
    f(4, self.versionCode, kRequired);
    f(5, self.apkSize, kRequired);
    f(6, self.apkPath, kOptional);
    f(7, self.number7, kOptional);
  }
  bool operator==(const ApkKey&) const = default;
};

// AvScanResult::analysisStatus: 0 when the package was analysed in full, otherwise a mask of
// what kept the verdict from covering all of it. A verdict of no record with a status other than
// kAnalysisComplete means "not analysed", never "clean".
inline constexpr int32_t kAnalysisComplete = 0;
inline constexpr int32_t kAnalysisPackageUnreadable = 1;    // not opened or not a readable zip
inline constexpr int32_t kAnalysisDexSkipped = 2;           // a DEX image, or part of one, unread
inline constexpr int32_t kAnalysisLimitReached = 4;         // a size or count limit stopped reading
inline constexpr int32_t kAnalysisSignatureUnreadable = 8;  // a signature present but unreadable
inline constexpr int32_t kAnalysisOutOfMemory = 16;         // memory ran out during the scan
inline constexpr int32_t kAnalysisDuplicateEntries = 32;    // a name that matters occurs twice
inline constexpr int32_t kAnalysisReadProblem =
    64;  // the package changed, shrank or failed to read

// The verdict of one scan: the request as scanned, the reported record's fields, and how much of
// the package the verdict covers. Tags 8 and 9 are written only when not at their defaults, so a
// complete analysis encodes exactly as a writer that knows only tags 0 to 7; readers that do not
// know them skip them.
struct AvScanResult {
  static constexpr const char* kTypeName = "ORBIS.AvScanResult";
  ApkKey apkKey;
  int32_t category = 0;
  std::string text8;
  std::string text6;
  int32_t number4 = 0;
  int32_t virusId = 0;
  std::string text5;
  std::string text10;
  int32_t analysisStatus = kAnalysisComplete;  // kAnalysis* bits
  std::string analysisReason;                  // short text for people; empty when complete

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.apkKey, kRequired);
    f(1, self.category, kRequired);
    f(2, self.text8, kRequired);
    f(3, self.text6, kRequired);
    f(4, self.number4, kRequired);
    f(5, self.virusId, kRequired);
    f(6, self.text5, kRequired);
    f(7, self.text10, kRequired);
    f(8, self.analysisStatus, kOmittedWhenDefault);
    f(9, self.analysisReason, kOmittedWhenDefault);
  }
  bool operator==(const AvScanResult&) const = default;
};

// The database header as the client reports it.
struct VirusClientInfo {
  static constexpr const char* kTypeName = "ORBIS.VirusClientInfo";
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.dataVersion, kRequired);
    f(1, self.formatVersion, kRequired);
  }
  bool operator==(const VirusClientInfo&) const = default;
};

// The server's description of an update; only dataVersion and updateSignature are used.
//
// updateSignature (tag 7, written only when not empty, so unsigned packets keep their bytes) is
// the publisher's signature of the update: an 84-byte record, integers little-endian,
//
//   offset  size  field
//        0     4  magic "AMSU" (an update list; database files use "AMSD" instead)
//        4     4  layout version, 1
//        8     8  key id: the first 8 bytes of SHA-256 of the signer's raw 32-byte Ed25519 key
//       16     4  dataVersion the update brings; must equal tag 3
//       20    64  Ed25519 signature of bytes 0..19 followed by the SHA-256 of the exact "vil"
//                 packet bytes the update comes with
//
// (crypto/signature_record.h builds and checks it.) A reader with no trusted key ignores it.
struct VirusServerInfo {
  static constexpr const char* kTypeName = "ORBIS.VirusServerInfo";
  std::string text0;
  int8_t number1 = 0;
  int32_t number2 = 0;
  int32_t dataVersion = 0;
  std::string text4;
  std::string text5;
  std::string text6;
  Bytes updateSignature;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.text0, kRequired);
    f(1, self.number1, kRequired);
    f(2, self.number2, kRequired);
    f(3, self.dataVersion, kRequired);
    f(4, self.text4, kRequired);
    f(5, self.text5, kRequired);
    f(6, self.text6, kRequired);
    f(7, self.updateSignature, kOmittedWhenDefault);
  }
  bool operator==(const VirusServerInfo&) const = default;
};

// One feature of an update record, in the server's text form.
struct VirusFeature {
  static constexpr const char* kTypeName = "ORBIS.VirusFeature";
  int16_t code = 0;
  std::string text;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.code, kRequired);
    f(1, self.text, kRequired);
  }
  bool operator==(const VirusFeature&) const = default;
};

// One malware record of an update; `action` 1 adds or replaces, 2 deletes.
struct VirusInfo {
  static constexpr const char* kTypeName = "ORBIS.VirusInfo";
  int32_t id = 0;
  std::string name1;
  int32_t number2 = 0;
  int8_t flag3 = 0;
  std::string text4;
  std::vector<VirusFeature> features;
  int32_t category = 0;
  int32_t number7 = 0;
  std::string text8;
  int32_t action = 0;
  int32_t number10 = 0;
  int32_t priority = 0;
  int32_t number12 = 0;
  std::string text13;
  int32_t number14 = 0;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.id, kRequired);
    f(1, self.name1, kRequired);
    f(2, self.number2, kRequired);
    f(3, self.flag3, kRequired);
    f(4, self.text4, kRequired);
    f(5, self.features, kRequired);
    f(6, self.category, kOptional);
    f(7, self.number7, kOptional);
    f(8, self.text8, kOptional);
    f(9, self.action, kOptional);
    f(10, self.number10, kOptional);
    f(11, self.priority, kOptional);
    f(12, self.number12, kOptional);
    f(13, self.text13, kOptional);
    f(14, self.number14, kOptional);
  }
  bool operator==(const VirusInfo&) const = default;
};

}  // namespace kiln

#endif  // AMSCAN_PACKETS_PACKETS_H_
