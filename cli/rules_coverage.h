// `amscan rules coverage`: what a database does over a corpus of packages before it ships. The
// corpus (and, with --clean, a corpus of packages known to be clean) is scanned as `amscan scan`
// scans it; for every record the report gives its hits, the first packages it fired on, its hits
// on the clean corpus (false positives) and whether it never matched at all; for every feature
// kind, the rules of that kind the scans tested and the time their tests took. Printed as a text
// table, one JSON object, or one self-contained HTML page.
//
// Every record that matches a package counts, not only the one its verdict reports: the scans
// ask for the explanation, which lists every match. The cost of a kind is measured by timing
// each rule of each candidate record the index named, as the scan tests it (stopping at a
// record's first rule that fails); the reading of the packages, which the kinds share, is given
// apart. Call from one thread.
#ifndef AMSCAN_CLI_RULES_COVERAGE_H_
#define AMSCAN_CLI_RULES_COVERAGE_H_

#include "cli/scan_command.h"
#include "database/amf_database.h"
#include "engine/explanation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

enum class CoverageFormat {
  kText,  // a table of the records, then of the kinds
  kJson,  // one JSON object (docs/output.md)
  kHtml,  // one page with its CSS and SVG bar charts inline, nothing fetched from elsewhere
};

struct CoverageOptions {
  std::string databasePath;
  std::string rulesFile;  // instead of a database: the rule file as `rules test` reads it
  bool strictRules = false;
  // The scan's settings, walk, threads and progress; its paths are the corpus.
  ScanCommandOptions scan;
  std::vector<std::string> clean;  // the clean corpus: every hit on it is a false positive
  CoverageFormat format = CoverageFormat::kText;
  std::string outputPath;  // empty: standard output
  size_t examples = 5;     // packages named per record
};

// What the scans of one corpus saw. Packages are counted as a bundle's inner packages, the
// bundle itself not.
struct CorpusCoverage {
  size_t packages = 0;
  size_t errors = 0;      // could not be scanned: no record can have matched them
  size_t incomplete = 0;  // scanned, not read in full
  size_t matched = 0;     // packages some record matched
  double elapsedSeconds = 0;
};

struct RecordCoverage {
  size_t position = 0;  // in the database
  int32_t id = 0;
  std::string name;
  int32_t category = 0;
  std::vector<int32_t> types;  // the feature type of each of its rules
  size_t hits = 0;             // corpus packages it matched
  std::vector<std::string> packages;  // the first of them, at most CoverageOptions::examples
  size_t cleanHits = 0;               // clean packages it matched
  std::vector<std::string> cleanPackages;
};

struct KindCoverage {
  int32_t type = 0;
  std::string kind;
  size_t records = 0;    // records with a rule of this kind
  size_t hits = 0;       // the corpus hits of those records
  size_t cleanHits = 0;  // their clean hits
  KindCost cost;         // over both corpora
};

struct CoverageReport {
  std::string database;  // the path of the database or the rule file
  CorpusCoverage corpus;
  std::optional<CorpusCoverage> clean;
  std::vector<RecordCoverage> records;  // database order
  std::vector<KindCoverage> kinds;      // each kind a record uses or a scan tested, type order
  uint64_t readingNanoseconds = 0;      // the reading of every package, shared by the kinds
  std::string interruptedBy;            // "SIGINT" or "SIGTERM" when a stop cut the scans short
  size_t notScanned = 0;
};

// The report of `records` over the scans (`clean` null when there is no clean corpus).
CoverageReport coverageOf(const std::vector<MalwareRecord>& records, const CorpusScan& corpus,
                          const CorpusScan* clean, size_t examples);

// The records that matched no package of either corpus, and those that matched a clean one.
std::vector<const RecordCoverage*> neverMatched(const CoverageReport& report);
std::vector<const RecordCoverage*> falsePositives(const CoverageReport& report);

// The report in `format` on `out`.
void printCoverage(const CoverageReport& report, CoverageFormat format, std::ostream& out);

// The command: kExitClean when no record fired on the clean corpus, kExitDetected when one did,
// kExitError when the database, the rule file, an argument, a package or the output could not be
// used (kExitError wins), or 128 + the signal that stopped it. The report goes to standard output
// or options.outputPath; errors, each package that could not be scanned and the progress to
// standard error.
int runCoverage(const CoverageOptions& options);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULES_COVERAGE_H_
