// The readable rule file of the amscan tool, and the JSON dump of a database in the same form
// (docs/rules.md describes it in full).
//
//   {"schema": 2, "dataVersion": 20261222,
//    "records": [{"action": "add", "id": 1001, "category": 3, "priority": 5,
//                 "name": "Android.Trojan.X", "description": "...", "label": "trojan",
//                 "advice": "uninstall", "reportedNumber": 0,
//                 "storedNumber1": 0, "storedNumber3": 0,
//                 "features": [{"kind": "ClassPrefix", "text": "com.evil.|com.bad."}]},
//                {"action": "delete", "id": 1002}]}
//
// Schema 2 names the record fields by what they do; the names of the database record (schema 1:
// text5 for name, text6 description, text8 label, text10 advice, number4 reportedNumber,
// number1 storedNumber1, number3 storedNumber3) are still read, but one field may not be given
// under both names. "action" is "add" (add, or replace the record with that id; the default) or
// "delete". A feature is a kind name (PackageName, CertMd5, ApkSize, ClassPrefix, ClassSuffix,
// ZipEntry, ConstantString, ApkVersion, MinClassSuffix) and the server's text form. The file
// turns into the same VirusServerInfo and VirusInfo list a server update carries, so it is
// applied by the same path. Pure functions; any thread.
#ifndef AMSCAN_CLI_RULE_FILE_H_
#define AMSCAN_CLI_RULE_FILE_H_

#include "database/amf_database.h"
#include "database/update_limits.h"
#include "packets/packets.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

// The schema databaseToJson writes; parseRuleFile reads 1 and 2 (an absent "schema" is 2).
inline constexpr int32_t kRuleFileSchema = 2;

struct RuleFile {
  int32_t dataVersion = 0;
  bool dataVersionGiven = false;  // the file holds "dataVersion"
  std::vector<VirusInfo> records;
};

// One mistake in a rule file: where it is, what is wrong and what to write instead. `code` is
// stable, for programs and for docs/rules.md; the texts are for people.
struct RuleProblem {
  std::string code;    // "unknown-key", "wrong-type", ... (docs/rules.md lists them)
  size_t record = 0;   // 1-based position in "records"; 0 for the file's own keys
  bool hasId = false;  // the record's "id" was read
  int32_t id = 0;
  size_t feature = 0;  // 1-based position in the record's "features"; 0 for none
  std::string field;   // the key at fault; "" when it is the place as a whole
  std::string text;    // "unknown key "categroy""
  std::string hint;    // "did you mean "category"?"; "" when there is nothing to add
};

// Where a problem lies as the lines of the tool say it: "record 2 (id 1002), feature 1", "record
// 3" (a record whose id is missing or not yet read), "rule file".
std::string problemPlace(const RuleProblem& problem);
// "record 2 (id 1002), feature 1: unknown kind "CertMD5"; did you mean "CertMd5"?"
std::string describeProblem(const RuleProblem& problem);

// Reads the keys of the file itself (all but "records", which need not be given here) into `out`
// and appends every problem to `problems`; "records" must be a list when it is given, and is
// required with `recordsRequired`. True when there is none.
bool parseRuleFileKeys(const nlohmann::json& file, bool recordsRequired, RuleFile& out,
                       std::vector<RuleProblem>& problems);

// Reads the record at 1-based `position` into `out`, appending every problem found (every key,
// every feature) to `problems`. True when there is none: `out` is then a record the update path
// takes. A feature text is checked against the bounds of `limits` on one text before it is split.
bool parseRuleRecord(const nlohmann::json& record, size_t position, const UpdateLimits& limits,
                     VirusInfo& out, std::vector<RuleProblem>& problems);

// A record object as the reader of a rule file met it, step by step in the order of its text: its
// keys, its values, the starts and ends of the objects and lists in it (the record's own start
// first, its end left out). Reading a record from its steps costs no document; the steps are kept
// from one record to the next, so that their memory is reused.
class RecordSteps {
 public:
  enum class Kind : uint8_t {
    kKey,
    kString,
    kInteger,
    kUnsigned,
    kFloat,
    kBoolean,
    kNull,
    kObject,
    kObjectEnd,
    kList,
    kListEnd
  };
  struct Step {
    explicit Step(Kind of) : kind(of) {}
    Kind kind;
    bool boolean = false;
    uint32_t text = 0;  // of a key or string: its index in texts
    union {             // the one `kind` names
      int64_t integer = 0;
      uint64_t unsignedValue;
      double floating;
    };
  };

  void clear() {
    steps_.clear();
    textsUsed_ = 0;
  }
  void add(Kind kind) { steps_.emplace_back(kind); }
  // A key or string: `text` is swapped into the steps (it gets back a string of no meaning).
  void addText(Kind kind, std::string& text);
  void addInteger(int64_t value);
  void addUnsigned(uint64_t value);
  void addFloat(double value);
  void addBoolean(bool value);

  const std::vector<Step>& steps() const { return steps_; }
  const std::string& text(const Step& step) const { return texts_[step.text]; }
  // The record as nlohmann's reader builds it (of a key given twice, the last value in the place
  // of the first).
  nlohmann::json document() const;

 private:
  std::vector<Step> steps_;
  std::vector<std::string> texts_;
  size_t textsUsed_ = 0;
};

// Reads a record from its steps when it is plain: known keys of the right types only, each field
// once, an "id", "features" a list of {"kind": ..., "text": ...} of known kinds whose texts are
// within `limits` and give a rule. True with `out` what parseRuleRecord gives for the record's
// document, which then has no problem; false, `out` unspecified, when the record is not plain,
// and parseRuleRecord must read its document. The memory of `out`'s texts and features is
// reused: a caller that reads record after record into one VirusInfo allocates little.
bool readPlainRuleRecord(const RecordSteps& record, const UpdateLimits& limits, VirusInfo& out);

// Reads `json` into `out`. Returns true, or false with the first problem in `error` ("record 1,
// feature 2: unknown kind "Cert""; the place without the id). The other bounds of `limits`,
// and duplicate keys, are for the reader of the file's bytes (rule_file_reader.h).
bool parseRuleFile(const nlohmann::json& json, RuleFile& out, std::string& error,
                   const UpdateLimits& limits = UpdateLimits());

// The rule file that recreates `db` with `db db create`: every record as an "add", its features
// in text form. A feature without a text form (a type that is no kind, a blob that does not
// decode, a rule no text gives back) is written as {"type": n, "blob": "<hex>"}, which
// parseRuleFile refuses. `formatVersion` is informative and ignored when read back.
nlohmann::ordered_json databaseToJson(const AmfDatabase& db, int32_t dataVersion,
                                      int32_t formatVersion);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULE_FILE_H_
