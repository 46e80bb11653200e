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
  std::vector<VirusInfo> records;
};

// Reads `json` into `out`. Returns true, or false with one readable line in `error` naming the
// record and field at fault (an unknown key, a wrong type, a number outside int32, an unknown
// kind, a feature text past the bounds of `limits` on one text, a feature text that converts to
// no rule). A text is checked against the bounds before it is split. The other bounds of
// `limits`, and duplicate keys, are for the reader of the file's bytes (rule_file_reader.h).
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
