// JsonFormatter: the tool's output as JSON, schema 2, with descriptive field names. Every string
// goes through jsonText and every value out through jsonLine (output_text.h), so what is written
// is valid UTF-8 whatever bytes the packages and the records hold. No state; any thread.
//
// A scan, one object per line:
//   {"schema": 2, "path": ..., "error": ...}                          a package that was not read
//   {"schema": 2, "path": ..., "warning"?: ..., "request": {...}, "detected": bool,
//    "verdict": {...}, "analysis": {...}, "bundle"?: {...}, "explanation"?: {...}}
//   {"schema": 2, "summary": {...}}                                   last
// request: packageName, versionCode, apkSize, certMd5, apkPath, passThroughText1,
// passThroughText3, passThroughNumber7. verdict: recordId, category, categoryName, name
// (the record's text5), description (text6), label (text8), advice (text10), reportedNumber
// (number4). explanation: explain.h.
//
// `rules test` adds {"schema": 2, "unmatched": [{"recordId", "name", "features": [{"feature",
// "kind", "heldIn"}]}]}; `db dump` writes the rule file that recreates the database (rule_file.h),
// indented.
#ifndef AMSCAN_CLI_JSON_FORMAT_H_
#define AMSCAN_CLI_JSON_FORMAT_H_

#include "cli/output_format.h"

namespace kiln {

inline constexpr int kJsonSchema = 2;

class JsonFormatter final : public OutputFormatter {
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

#endif  // AMSCAN_CLI_JSON_FORMAT_H_
