// Reading a rule file (rule_file.h) from its bytes, with the bounds of a server update
// (update_limits.h) applied while it is read: the records, the features of a record, each feature
// text and the bytes of text are counted as they arrive, and the reading stops at the first bound
// passed, before any text is split, converted or kept. A hostile file so costs memory in the
// order of the limits, not of its own size: a feature text of 20 million '|' is given up at its
// 100001st '|'. A string that is not a text (a key, a kind, an action) holds at most
// kMaxPlainStringBytes.
//
// A key given twice in one object is an error that names the key, its line and its column: JSON
// readers commonly keep the last one, which would drop the first without a word.
//
// Pure functions over the caller's stream; any thread, one stream each.
#ifndef AMSCAN_CLI_RULE_FILE_READER_H_
#define AMSCAN_CLI_RULE_FILE_READER_H_

#include "cli/rule_file.h"
#include "database/update_limits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace kiln {

// The longest string that is neither a record's text nor a feature text.
inline constexpr size_t kMaxPlainStringBytes = 4096;
// How many errors of one code a run shows; the rest it counts.
inline constexpr size_t kShownProblemsPerKind = 20;

// Receives each record of the file that was read without a problem, with its 1-based position.
using RuleRecordSink = std::function<void(VirusInfo&& record, size_t position)>;
// Receives each problem as it is found, in the order of the file (the file's own keys last).
using RuleProblemSink = std::function<void(RuleProblem&& problem)>;

struct RuleStreamSummary {
  int32_t dataVersion = 0;
  bool dataVersionGiven = false;
  uint64_t records = 0;   // read, with or without problems
  bool complete = false;  // read to its end (not stopped by bad JSON or a bound)
};

// Whether the place of `problem` is in its text ("not valid JSON at line 3, column 7",
// "duplicate key ... at line 2, column 20"): the JSON text, where no record need be.
bool isTextPlaced(const RuleProblem& problem);

// Reads the rule file in `in` record by record: every record is checked as it closes and handed
// to `onRecord` when it has no problem, then dropped, so that memory does not grow with the
// file. Every problem goes to `onProblem`: each record's, a key given twice (the reading goes
// on), the file's own keys at the end. The JSON not valid, a bound of `limits` or
// kMaxPlainStringBytes passed end the reading there with that problem. True when the file was
// read to its end (problems or not).
bool readRuleStream(std::istream& in, const UpdateLimits& limits, const RuleRecordSink& onRecord,
                    const RuleProblemSink& onProblem, RuleStreamSummary& summary);

// Reads the rule file in `in` into `rules`. True, or false on one line in `error` with the
// problem that ended the reading, or else the first problem: the JSON is not valid ("not valid
// JSON at line 3, column 7"), a key is given twice ("duplicate key \"id\" at line 2, column
// 20 ..."), a bound is passed ("record 1, feature 1: a feature text above the limit of 100000
// pieces ..."), or a record or key is refused (parseRuleRecord, parseRuleFileKeys).
bool readRuleText(std::istream& in, const UpdateLimits& limits, RuleFile& rules,
                  std::string& error);

// What readCheckedRuleFile found.
struct RuleFileRun {
  uint64_t errors = 0;
  uint64_t warnings = 0;  // rules that cannot match as written (rule_check.h)
  uint64_t records = 0;
  int32_t dataVersion = 0;
  bool dataVersionGiven = false;
};

// The rule file at `path` read with readRuleStream, its records handed to `onRecord`, and every
// error and warning (rule_check.h) written to `err` as it is found, one line each, in the order
// of the file: "amscan: PATH: error: record 2 (id 6), feature 1: unknown kind \"CertMD5\"; did
// you mean \"CertMd5\"? [unknown-kind]". Past kShownProblemsPerKind errors (kShownWarningsPerKind
// warnings) of one code, one line at the end counts the rest. With `strict` the warnings are
// errors. True when there is no error; false also when the file cannot be opened (one line).
// The caller writes nothing from the records unless it returns true.
bool readCheckedRuleFile(const std::string& path, const UpdateLimits& limits, bool strict,
                         const RuleRecordSink& onRecord, RuleFileRun& run, std::ostream& err);

// readCheckedRuleFile without `strict`, its records into `rules`.
bool readRuleFile(const std::string& path, const UpdateLimits& limits, RuleFile& rules,
                  std::ostream& err);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULE_FILE_READER_H_
