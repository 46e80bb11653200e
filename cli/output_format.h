// The formats the amscan tool prints its results in, and the one interface every format answers.
//
// The command line chooses an OutputFormat once; makeOutputFormatter turns it into the formatter
// that the scan, `rules test` and `db dump` then ask for every piece they print, so no command
// tests the format itself. A new format is one more OutputFormat, one more case in
// makeOutputFormatter and one more OutputFormatter class.
//
// A formatter keeps no state, except the SARIF one, which collects the scan until its summary
// (sarif_format.h): its functions may be called from any thread, each on a stream the caller
// holds for it.
#ifndef AMSCAN_CLI_OUTPUT_FORMAT_H_
#define AMSCAN_CLI_OUTPUT_FORMAT_H_

#include "cli/scan_output.h"
#include "database/amf_database.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

enum class OutputFormat {
  kText,   // one line per package, for people
  kJson,   // one JSON object per line (scan_output.h has the schema)
  kSarif,  // one SARIF 2.1.0 log after the scan (sarif_format.h)
};

// What a scan found among the packages it printed.
struct ScanCounts {
  size_t packages = 0;
  size_t detections = 0;
  size_t errors = 0;
  size_t incomplete = 0;
};

// The last thing a scan prints.
struct ScanSummary {
  ScanCounts counts;
  double elapsedSeconds = 0;
  std::string interruptedBy;  // "SIGINT" or "SIGTERM" when a signal stopped the scan, else empty
  size_t notScanned = 0;      // the paths a stopped scan never took
};

// For `rules test`: one rule of a record that matched no package, and in how many packages it
// held.
struct UnmatchedFeature {
  size_t feature = 0;  // counted from 1
  std::string kind;    // the kind's name, or "type N" for a type no kind has
  size_t heldIn = 0;
};

struct UnmatchedRecord {
  int32_t recordId = 0;
  std::string name;  // the record's text5
  std::vector<UnmatchedFeature> features;
};

class OutputFormatter {
 public:
  virtual ~OutputFormatter() = default;

  // What comes before the first package of a scan; nothing for the formats that need no header.
  virtual void header(std::ostream& out) const = 0;
  // The warning of `outcome` (it was scanned with less than it should have had), for a format
  // that does not carry it in the package's own output; written before that output.
  virtual void warning(const Outcome& outcome, std::ostream& err) const = 0;
  // One package, or one bundle, with its explanation when it has one. `records` are those of the
  // database it was scanned against, which the explanation names by position.
  virtual void outcome(const Outcome& outcome, const std::vector<MalwareRecord>& records,
                       std::ostream& out) const = 0;
  virtual void summary(const ScanSummary& summary, std::ostream& out) const = 0;
  // `rules test`: the records that matched no package (none: every record matched one).
  virtual void unmatched(const std::vector<UnmatchedRecord>& records, std::ostream& out) const = 0;
  // `db dump`: every record of `db`, whose header holds the two versions.
  virtual void database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                        std::ostream& out) const = 0;
};

// The formatter of `format`; never null.
std::unique_ptr<const OutputFormatter> makeOutputFormatter(OutputFormat format);

}  // namespace kiln

#endif  // AMSCAN_CLI_OUTPUT_FORMAT_H_
