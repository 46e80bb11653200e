// SarifFormatter: a scan as one SARIF 2.1.0 log, for the pipelines that collect findings. SARIF is
// one JSON document, so the formatter collects what outcome() is given and writes the whole log
// at summary(); header() and warning() write nothing.
//
//   {"$schema": ..., "version": "2.1.0", "runs": [{
//     "tool": {"driver": {"name": "amscan", "version": ..., "rules": [...]}},
//     "invocations": [{"executionSuccessful": bool, "toolExecutionNotifications": [...]}],
//     "results": [...]}]}
//
// One rule per record that fired, sorted by id: id (the record id as a string), name, the
// description as shortDescription, the label and the advice as help, and all four with the
// category in properties. One result per detected package, level "error", on the rule of its
// verdict, its artifact the package's path (`bundle!inner.apk` for an inner package; a bundle
// itself is not a result, its inner packages are). A package that could not be scanned is an
// "error" notification, one scanned with less than it should have had or whose analysis was not
// complete a "warning" notification, a stopped scan an "error" one; each names its package and
// has a stable descriptor id (package-not-scanned, package-warning, analysis-incomplete,
// scan-interrupted). executionSuccessful is false when a package could not be scanned or the scan
// was stopped.
//
// Every string of the log is UTF-8. A path becomes a URI reference: an absolute path a file://
// URI, a relative one a relative reference, every byte outside the unreserved characters, the
// sub-delimiters, "/", ":" and "@" as %XX (a ":" too in a relative path), so nothing is lost.
// Any other text that is valid UTF-8 is written as it is; one that is not is written as the text
// output writes it (printable() in output_text.h: each byte that is not UTF-8, each control
// character as \xNN, a backslash as \\). `--json` keeps every byte.
//
// Thread safety: outcome() and summary() may be called from any thread (a mutex orders them);
// the log holds the outcomes given before summary(). unmatched() writes nothing and database()
// writes the JSON rule file, as JsonFormatter does.
#ifndef AMSCAN_CLI_SARIF_FORMAT_H_
#define AMSCAN_CLI_SARIF_FORMAT_H_

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cli/output_format.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kiln {

// `path` as a URI reference, as above.
std::string sarifUri(std::string_view path);

class SarifFormatter final : public OutputFormatter {
 public:
  void header(std::ostream& out) const override;
  void warning(const Outcome& outcome, std::ostream& err) const override;
  void outcome(const Outcome& outcome, const std::vector<MalwareRecord>& records,
               std::ostream& out) const override;
  void summary(const ScanSummary& summary, std::ostream& out) const override;
  void unmatched(const std::vector<UnmatchedRecord>& records, std::ostream& out) const override;
  void database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                std::ostream& out) const override;

 private:
  void add(const Outcome& outcome) const AMSCAN_REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable std::map<int32_t, nlohmann::ordered_json> rules_ AMSCAN_GUARDED_BY(mutex_);
  mutable nlohmann::ordered_json results_ AMSCAN_GUARDED_BY(mutex_) =
      nlohmann::ordered_json::array();
  mutable nlohmann::ordered_json notifications_ AMSCAN_GUARDED_BY(mutex_) =
      nlohmann::ordered_json::array();
};

}  // namespace kiln

#endif  // AMSCAN_CLI_SARIF_FORMAT_H_
