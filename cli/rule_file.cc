/*
 * Converts rule files in JSON to update records, and a loaded database back to the same JSON
 * layout. Reading goes from the file through the whole object, its records and their features; the
 * first mistake ends it, with a message that says where it is. Dumping builds ordered JSON record
 * by record and prefers the readable text of a feature over its raw bytes. The two directions
 * share their member names, so a new member needs its place in the key sets, the parser and the
 * dump.
 */
#include "cli/rule_file.h"

#include "cli/output_text.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace kiln {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// "formatVersion" is allowed because databaseToJson writes it, but the parser never reads its
// value.
const std::set<std::string> kTopKeys = {"dataVersion", "formatVersion", "records"};
const std::set<std::string> kRecordKeys = {"action",  "id",      "category", "priority",
                                           "number1", "number3", "number4",  "text5",
                                           "text6",   "text8",   "text10",   "features"};
const std::set<std::string> kFeatureKeys = {"kind", "text"};

// Reads one int32 member when present; `error` names it when it is not an integer in range.
bool readInt(const json& object, const char* key, const std::string& where, int32_t& out,
             std::string& error) {
  // An absent member counts as success and leaves out untouched, so the caller's default stands.
  // Members that must be there need a check of their own.
  const auto it = object.find(key);
  if (it == object.end()) return true;
  bool inRange = false;
  // Unsigned numbers are tested first because is_number_integer is true for them too. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range test.
  if (it->is_number_unsigned()) {
    inRange = it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
  } else if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    inRange = value >= INT32_MIN && value <= INT32_MAX;
  }
  // Strings and fractions end here as well, and so does 1.0, which the JSON library stores as a
  // floating point number.
  if (!inRange) {
    error = where + ": \"" + key + "\" must be an integer from -2147483648 to 2147483647";
    return false;
  }
  out = static_cast<int32_t>(it->get<int64_t>());
  return true;
}

// A text member: a JSON string, or {"hex": "..."} for bytes that are not UTF-8 (output_text.h).
bool readText(const json& object, const char* key, const std::string& where, std::string& out,
              std::string& error) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!textFromJson(*it, out)) {
    error = where + ": \"" + key + "\" must be a string";
    return false;
  }
  return true;
}

bool onlyKeys(const json& object, const std::set<std::string>& allowed, const std::string& where,
              std::string& error) {
  // Comes first so that a list or a number in place of an object gets a clear message before its
  // members are walked.
  if (!object.is_object()) {
    error = where + ": must be an object";
    return false;
  }
  for (const auto& item : object.items()) {
    if (!allowed.count(item.key())) {
      error = where + ": unknown key \"" + item.key() + "\"";
      return false;
    }
  }
  return true;
}

bool parseFeature(const json& object, const std::string& where, VirusFeature& out,
                  std::string& error) {
  std::string kind;
  // Tested before the key check, which would otherwise report the dump's raw form as just an
  // unknown key.
  if (object.is_object() && object.contains("blob")) {
    error = where + ": a feature without a text form (a raw blob of a dump) cannot be written";
    return false;
  }
  if (!onlyKeys(object, kFeatureKeys, where, error) ||
      !readText(object, "kind", where, kind, error) ||
      !readText(object, "text", where, out.text, error)) {
    return false;
  }
  // readText accepts an absent member, so the presence of both is checked here.
  if (!object.contains("kind") || !object.contains("text")) {
    error = where + ": needs \"kind\" and \"text\"";
    return false;
  }
  const int32_t type = featureTypeByName(kind);
  if (type == kNoFeatureType) {
    error = where + ": unknown kind \"" + kind + "\"";
    return false;
  }
  out.code = static_cast<int16_t>(type + kServerCodeBit);
  // Parsed only to see that the text gives a rule; the result is dropped and the record keeps the
  // text itself.
  if (!parseServerFeature(out.code, out.text)) {
    error = where + ": the " + kind + " text \"" + out.text + "\" gives no rule";
    return false;
  }
  return true;
}

bool parseAction(const json& object, const std::string& where, int32_t& out, std::string& error) {
  // Stays in place when the member is absent, so a record without an action is an addition.
  std::string action = "add";
  if (!readText(object, "action", where, action, error)) return false;
  if (action == "add") {
    out = kActionAddOrReplace;
  } else if (action == "delete") {
    out = kActionDelete;
  } else {
    error = where + ": \"action\" must be \"add\" or \"delete\"";
    return false;
  }
  return true;
}

// The JSON names differ from the fields they fill: "number1" goes to number10, "number3" to
// number2, "number4" to number7, "text5" to name1, "text6" to text4 and "text10" to text13. Only
// "id" is required; other absent members keep the defaults of VirusInfo.
bool parseRecord(const json& object, const std::string& where, VirusInfo& out, std::string& error) {
  if (!onlyKeys(object, kRecordKeys, where, error)) return false;
  if (!object.contains("id")) {
    error = where + ": needs an \"id\"";
    return false;
  }
  // The record field names map onto the update fields the server sends.
  if (!parseAction(object, where, out.action, error) ||
      !readInt(object, "id", where, out.id, error) ||
      !readInt(object, "category", where, out.category, error) ||
      !readInt(object, "priority", where, out.priority, error) ||
      !readInt(object, "number1", where, out.number10, error) ||
      !readInt(object, "number3", where, out.number2, error) ||
      !readInt(object, "number4", where, out.number7, error) ||
      !readText(object, "text5", where, out.name1, error) ||
      !readText(object, "text6", where, out.text4, error) ||
      !readText(object, "text8", where, out.text8, error) ||
      !readText(object, "text10", where, out.text13, error)) {
    return false;
  }
  const auto features = object.find("features");
  if (features == object.end()) return true;
  if (!features->is_array()) {
    error = where + ": \"features\" must be a list";
    return false;
  }
  for (size_t i = 0; i < features->size(); ++i) {
    VirusFeature feature;
    // Positions count from 1 and the places are joined, giving for example "record 2, feature 1:
    // needs ...".
    if (!parseFeature((*features)[i], where + ", feature " + std::to_string(i + 1), feature,
                      error)) {
      return false;
    }
    out.features.push_back(std::move(feature));
  }
  return true;
}

// Writes two lower-case digits per byte, high half first, so 0x0a gives "0a" and no leading zero
// is lost.
std::string hexOf(const Bytes& bytes) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

ordered_json featureToJson(const FeatureHeader& header) {
  FeatureStringLists lists;
  std::optional<FeatureRule> rule;
  VirusFeature text;
  // The order of the conditions matters: rule is dereferenced only after decoding succeeded and
  // left a value in it.
  if (decodeFeatureHeader(lists, header.type, header.blob, rule) == kDbOk && rule &&
      formatServerFeature(*rule, text) == kDbOk) {
    // The text form only when it gives these very bytes back, so that a dump recreates the
    // database byte for byte.
    Bytes again;
    if (encodeServerFeature(text.code, text.text, again) && again == header.blob) {
      return ordered_json{{"kind", featureKindName(header.type)}, {"text", jsonText(text.text)}};
    }
  }
  // The fallback keeps the exact bytes visible. parseFeature refuses this form, so a dump that
  // contains one cannot be read back as a rule file.
  return ordered_json{{"type", header.type}, {"blob", hexOf(header.blob)}};
}

}  // namespace

bool parseRuleFile(const json& file, RuleFile& out, std::string& error) {
  // Clears what an earlier call left behind. After a failure out may hold the records read up to
  // the mistake, so it is meant for use only when the result is true.
  out = RuleFile{};
  if (!onlyKeys(file, kTopKeys, "rule file", error) ||
      !readInt(file, "dataVersion", "rule file", out.dataVersion, error)) {
    return false;
  }
  const auto records = file.find("records");
  if (records == file.end() || !records->is_array()) {
    error = "rule file: needs a \"records\" list";
    return false;
  }
  for (size_t i = 0; i < records->size(); ++i) {
    VirusInfo info;
    if (!parseRecord((*records)[i], "record " + std::to_string(i + 1), info, error)) return false;
    out.records.push_back(std::move(info));
  }
  return true;
}

bool readRuleFile(const std::string& path, RuleFile& rules, std::ostream& err) {
  // Binary mode keeps the bytes as they are, with no translation of line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "amscan: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off; broken JSON then comes back as a discarded value,
  // which is tested next.
  const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) {
    err << "amscan: " << path << " is not valid JSON\n";
    return false;
  }
  std::string error;
  if (!parseRuleFile(json, rules, error)) {
    err << "amscan: " << path << ": " << error << "\n";
    return false;
  }
  return true;
}

// Each stored record is written as an "add", so the dump works as a rule file as long as all
// features have a text form. ordered_json keeps the members in the order given here, and jsonText
// handles strings that are not valid UTF-8.
ordered_json databaseToJson(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion) {
  ordered_json records = ordered_json::array();
  for (const MalwareRecord& record : db.records) {
    ordered_json features = ordered_json::array();
    for (const FeatureHeader& header : record.features) features.push_back(featureToJson(header));
    records.push_back(ordered_json{{"action", "add"},
                                   {"id", record.id},
                                   {"category", record.category},
                                   {"priority", record.priority},
                                   {"number1", record.number1},
                                   {"number3", record.number3},
                                   {"number4", record.number4},
                                   {"text5", jsonText(record.text5)},
                                   {"text6", jsonText(record.text6)},
                                   {"text8", jsonText(record.text8)},
                                   {"text10", jsonText(record.text10)},
                                   {"features", std::move(features)}});
  }
  return ordered_json{{"dataVersion", dataVersion},
                      {"formatVersion", formatVersion},
                      {"records", std::move(records)}};
}

}  // namespace kiln
