// The readable rule file of the amscan tool, and the JSON dump of a database in the same form.
//
//   {"dataVersion": 20261222,
//    "records": [{"action": "add", "id": 1001, "category": 3, "priority": 5,
//                 "number1": 0, "number3": 0, "number4": 0,
//                 "text5": "Android.Trojan.X", "text6": "...", "text8": "...", "text10": "...",
//                 "features": [{"kind": "ClassPrefix", "text": "com.evil.|com.bad."}]},
//                {"action": "delete", "id": 1002}]}
//
// Record fields carry the names of the database record; "action" is "add" (add or replace by id,
// the default) or "delete". A feature is a kind name (PackageName, CertMd5, ApkSize, ClassPrefix,
// ClassSuffix, ZipEntry, ConstantString, ApkVersion, MinClassSuffix) and the server's text form.
// The file turns into the same VirusServerInfo and VirusInfo list a server update carries, so it
// is applied by the same path. Pure functions; any thread.
#ifndef AMSCAN_CLI_RULE_FILE_H_
#define AMSCAN_CLI_RULE_FILE_H_

#include "database/amf_database.h"
#include "packets/packets.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

struct RuleFile {
  int32_t dataVersion = 0;
  std::vector<VirusInfo> records;
};

// Reads `json` into `out`. Returns true, or false with one readable line in `error` naming the
// record and field at fault (an unknown key, a wrong type, a number outside int32, an unknown
// kind, a feature text that converts to no rule).
bool parseRuleFile(const nlohmann::json& json, RuleFile& out, std::string& error);

// Reads and parses the rule file at `path`. Returns true, or false with one line on `err` (the
// file cannot be opened, is not JSON, or parseRuleFile refuses it).
bool readRuleFile(const std::string& path, RuleFile& rules, std::ostream& err);

// The rule file that recreates `db` with `db db create`: every record as an "add", its features
// in text form. A feature without a text form (a type that is no kind, a blob that does not
// decode, a rule no text gives back) is written as {"type": n, "blob": "<hex>"}, which
// parseRuleFile refuses. `formatVersion` is informative and ignored when read back.
nlohmann::ordered_json databaseToJson(const AmfDatabase& db, int32_t dataVersion,
                                      int32_t formatVersion);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULE_FILE_H_
