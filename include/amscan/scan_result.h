// amscan::ScanResult: what one scan found in one package: the verdict (detected or not, and the
// reported record's fields), how much of the package the verdict covers, the signers of the
// package and, when asked for, the explanation of the verdict.
//
// A verdict of "not detected" is "clean" only when complete() is true: a package that could not
// be read in full (damaged, past a limit, unreadable) is reported with complete() false and the
// reason, never as clean.
//
// A value owning what it holds: copyable and movable; a moved-from result may only be assigned to
// or destroyed. Its accessors return references valid while
// the result lives and is not assigned to. One thread may change a result; any number may read
// one that no thread is changing.
#ifndef AMSCAN_SCAN_RESULT_H_
#define AMSCAN_SCAN_RESULT_H_

#include "amscan/export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace amscan {

// Bits of ScanResult::analysisStatus(): 0 when the package was analysed in full, otherwise what
// kept the verdict from covering all of it. The values are stable.
enum AnalysisFlag : int32_t {
  kAnalysisComplete = 0,
  kAnalysisPackageUnreadable = 1,    // not opened, or not a readable zip archive
  kAnalysisDexSkipped = 2,           // a DEX image, or part of one, was not read
  kAnalysisLimitReached = 4,         // a PackageLimits bound stopped reading
  kAnalysisSignatureUnreadable = 8,  // a signature is present but could not be read
  kAnalysisOutOfMemory = 16,         // memory ran out during the scan
  kAnalysisDuplicateEntries = 32,    // a name that matters occurs twice in the archive
};

// One thing the package reader could not read. The codes are stable names: the package reader's
// ("dex-invalid", "entry-bytes-limit", "read-error", "signing-block-malformed", "duplicate-entry",
// ...), and "package-not-opened" (the file is missing, no regular file, or no readable zip
// archive) and "out-of-memory" (the scan ran out of memory and reports nothing).
struct AnalysisNote {
  std::string code;
  std::string text;   // for people; wording may change
  std::string entry;  // the zip entry it is about, when it is about one
};

// One certificate that signs the package.
struct Signer {
  std::string scheme;          // "v1", "v2", "v3", "v3.1"
  std::string certificateMd5;  // 32 upper-case hexadecimal digits
  bool pastSigner = false;     // a past signer of a v3 / v3.1 rotation lineage
  // Its signature verified (a past signer: every link of its lineage). Only verified signers
  // are the package's certificate or match a rule; the others are listed for people.
  bool verified = false;
  // The SDK range a v3 or v3.1 signer serves (a past signer: its signer's); 0 and 0 otherwise.
  // Only signers serving Options::targetSdk are read.
  uint32_t minSdk = 0;
  uint32_t maxSdk = 0;
};

// One listed value of a rule that held, and what in the package it held against.
struct Evidence {
  std::string listed;  // the value as the rule lists it (a class prefix, a digest, "1-9", ...)
  std::string found;   // what it held against: a class name, the digest, the version code, ...
  std::string where;   // "classes2.dex", "v1 signature", "request", "archive", ...
};

// One feature (rule) of a matched record, with its evidence.
struct FeatureEvidence {
  size_t slot = 0;   // the feature's position in its record
  int32_t type = 0;  // the feature type, 1001 to 1009
  std::vector<Evidence> hits;
};

// One record all of whose features held.
struct MatchedRecord {
  int32_t recordId = 0;
  int32_t category = 0;
  int32_t priority = 0;
  std::vector<FeatureEvidence> features;
};

class AMSCAN_EXPORT ScanResult {
 public:
  ScanResult();  // not detected, complete, nothing read
  ~ScanResult();
  ScanResult(const ScanResult& other);
  ScanResult& operator=(const ScanResult& other);
  ScanResult(ScanResult&& other) noexcept;
  ScanResult& operator=(ScanResult&& other) noexcept;

  // The verdict: whether a record is reported, and its fields (0 and empty when none is).
  bool detected() const;
  int32_t recordId() const;
  int32_t category() const;
  const std::string& name() const;         // the record's text5
  const std::string& description() const;  // text6
  const std::string& label() const;        // text8
  const std::string& advice() const;       // text10
  int32_t reportedNumber() const;          // number4

  // The package as scanned: the package name and version code its manifest gives (empty and 0
  // when it has none that can be read), its size, and the digest of the certificate the platform
  // takes (empty when unsigned or unreadable).
  const std::string& packageName() const;
  int32_t versionCode() const;
  int64_t packageSize() const;
  const std::string& certificateMd5() const;

  // kAnalysisComplete, or the AnalysisFlag bits of what was missed.
  int32_t analysisStatus() const;
  bool complete() const { return analysisStatus() == kAnalysisComplete; }
  // One line saying what was missed; empty when complete.
  const std::string& analysisReason() const;
  // What the reader could not read, one note each (empty when it read everything).
  const std::vector<AnalysisNote>& analysisNotes() const;

  // Every certificate that signs the package, the one the platform takes first; empty when
  // unsigned, or read by the strict rules.
  const std::vector<Signer>& signers() const;

  // With ScanFlags::explain: the matched records in verdict order, the reported one first.
  // Empty otherwise, and when nothing matched.
  const std::vector<MatchedRecord>& explanation() const;

  struct Data;  // the library's; opaque here

 private:
  friend class Scanner;
  std::unique_ptr<Data> data_;  // null only once moved from
};

}  // namespace amscan

#endif  // AMSCAN_SCAN_RESULT_H_
