// TextFormatter: the tool's output for people. A scan prints one line per package, escaped by
// printable() (output_text.h) so that a file name cannot break the line or drive the terminal,
// its explanation indented below it, and a summary line; warnings go to standard error. `db dump`
// lists every record with its fields and its features in the server's text form. No state; any
// thread.
#ifndef AMSCAN_CLI_TEXT_FORMAT_H_
#define AMSCAN_CLI_TEXT_FORMAT_H_

#include "cli/output_format.h"

namespace kiln {

class TextFormatter final : public OutputFormatter {
 public:
  void header(std::ostream& out) const override;
  void warning(const Outcome& outcome, std::ostream& err) const override;
  void outcome(const Outcome& outcome, const std::vector<MalwareRecord>& records,
               std::ostream& out) const override;
  void summary(const ScanSummary& summary, std::ostream& out) const override;
  void unmatched(const std::vector<UnmatchedRecord>& records, std::ostream& out) const override;
  void database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                std::ostream& out) const override;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_TEXT_FORMAT_H_
