// Scanner: the malware feature database of one path turned into a rule index, and the scan of one
// package against it.
//
// Call order: construct with the ScanOptions the scanner keeps for its life, initialize (again
// whenever the file should be re-read), then scan.
// initialize must not overlap any other call on the same Scanner. After initialize returns, any
// number of threads may call scanPackage and the accessors at once: a scan only reads the index
// and the database. A Scanner is not copyable.
//
// The records are held compactly (RecordTable), with their feature blobs. The index is built from
// the rules of every record read in place, one record at a time: its strings view the table's
// arena, and only lower-cased digests are copied. A scan decodes the rules of the candidates the
// index names; database() makes the full records on its first call after a load.
#ifndef AMSCAN_ENGINE_SCANNER_H_
#define AMSCAN_ENGINE_SCANNER_H_

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "database/amf_database.h"
#include "database/record_table.h"
#include "engine/analysis_status.h"
#include "engine/explanation.h"
#include "engine/rule_index.h"
#include "engine/rule_match.h"
#include "engine/scan_options.h"
#include "packets/packets.h"

#include <memory>
#include <string>
#include <vector>

namespace kiln {

class Scanner {
 public:
  // The file at `databasePath` is not touched until initialize. `options` is kept: its pass
  // phrase deciphers the database, its ApkOptions read every package scanned.
  Scanner(std::string databasePath, ScanOptions options);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Loads the database and rebuilds the index. Returns what loadCheckedDatabase returns: success,
  // or the cause of the failure (code() gives kDbCannotOpen (-1) or kDbFailed (-2)); when the
  // options require trusted keys, kSignatureRefused for a "<path>.sig" that is present but does
  // not verify over the bytes loaded (database/signature_checks.h); kNoMemory when memory runs
  // out, building the index included. On failure the database and the index stay as they were
  // (empty for a new Scanner, on which every scan reports no match).
  DbLoadResult initialize();

  // Scans the package `request` names and fills `result`, which should be at its defaults: the
  // request as scanned (certMd5 computed from the package when the request holds none) and the
  // fields of the one reported record, or zeros and empty texts when none matched. A package that
  // cannot be opened or read is no error: rules on the request alone still match, and (unless
  // the package reader is strict) result.analysisStatus and analysisReason say what was missed.
  // When memory runs out the scan stops: no record is reported and the status holds
  // kAnalysisOutOfMemory, whatever the strictness. Returns 0. Throws std::bad_alloc only when
  // even that result cannot be made.
  int scanPackage(const ApkKey& request, AvScanResult& result) const;
  // The same; when `report` is not null it is replaced by what the scan read of the package.
  int scanPackage(const ApkKey& request, AvScanResult& result, ScanReport* report) const;
  // The same; when `explanation` is not null its matches (and, with everyRule, ruleHolds) are
  // replaced by why the verdict is what it is. The verdict does not depend on it.
  int scanPackage(const ApkKey& request, AvScanResult& result, ScanReport* report,
                  ScanExplanation* explanation) const;
  // The same over `package`, which the caller opened from request.apkPath with options().apk
  // (the tool reads the manifest from it first), so the package is not opened a second time.
  // The scan takes it and destroys it before returning. A null `package` is opened as above.
  int scanPackage(const ApkKey& request, std::unique_ptr<ApkFile> package, AvScanResult& result,
                  ScanReport* report, ScanExplanation* explanation) const;

  // Takes `database` as if initialize had loaded it, and rebuilds the index from it: for rules
  // that exist only in memory (a rule file under test). Same threading rule as initialize.
  void useDatabase(AmfDatabase database);

  const ScanOptions& options() const { return options_; }
  const std::string& path() const { return path_; }
  // The records as loaded (after initialize, the header at its defaults), made on the first call
  // after a load and kept until the next: it costs as much memory again as the records. Valid
  // until the next initialize or useDatabase.
  const AmfDatabase& database() const AMSCAN_EXCLUDES(databaseMutex_);
  // The records as held: the fields a verdict reports and each record's feature blobs.
  const RecordTable& records() const;

 private:
  // Opens the package (unless features.apk holds it open already) and collects its hits;
  // `packageReport` receives what the reader saw, also when the package could not be opened.
  void gatherFeatures(ApkKey& request, AvScanResult& result, ApkFeatures& features,
                      ApkAnalysisReport& packageReport, bool readDex) const;
  void scanWithReport(const ApkKey& request, std::unique_ptr<ApkFile> package, AvScanResult& result,
                      ScanReport& report, ScanExplanation* explanation) const;
  // The SHA-256 of each loaded DEX image into features.dexSha256.
  static void digestImages(ApkFeatures& features);
  // The positions of the records all of whose rules hold, ascending: the index's candidates
  // tested in full. With `costs`, each rule's test is timed into the cost of its kind.
  std::vector<size_t> matchingRecords(const ApkKey& request, const ApkFeatures& features,
                                      KindCosts* costs) const;
  // The index of `records`. Throws std::bad_alloc when memory runs out: a rule is never left out
  // for want of memory.
  static std::unique_ptr<const RuleIndex> buildIndex(const RecordTable& records);
  // The rules of the record at `position` read in place, for the filing; a blob that cannot be
  // read so is decoded, and kept by the filing.
  static void ruleViewsOf(const RecordTable& records, size_t position, RecordRuleViews& rules,
                          RuleFiling& filing);
  void explainScan(const ApkKey& request, const ApkFeatures& features,
                   const std::vector<size_t>& matching, const std::string& signature,
                   ScanExplanation& explanation) const;

  const ScanOptions options_;
  const std::string path_;
  // Held where it does not move: the index views the strings of its arena.
  std::unique_ptr<const RecordTable> records_;  // null before the first load
  mutable Mutex databaseMutex_;
  // Made by database() on its first call after a load; null before.
  mutable std::unique_ptr<const AmfDatabase> database_ AMSCAN_GUARDED_BY(databaseMutex_);
  std::unique_ptr<const RuleIndex> index_;  // null before the first load
};

}  // namespace kiln

#endif  // AMSCAN_ENGINE_SCANNER_H_
