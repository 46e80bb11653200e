#include "cli/rule_file.h"

#include "base/hex.h"
#include "cli/output_text.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"

#include <optional>
#include <set>
#include <string_view>

namespace kiln {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::set<std::string> kTopKeys = {"schema", "dataVersion", "formatVersion", "records"};
const std::set<std::string> kFeatureKeys = {"kind", "text"};

// The record fields by their names in schema 2 and, still accepted on input, the names of the
// database record (schema 1). Keys of the update element a server sends are in `number` or `text`.
struct NumberField {
  const char* name;
  const char* wireName;
  int32_t VirusInfo::*member;
};
struct TextField {
  const char* name;
  const char* wireName;
  std::string VirusInfo::*member;
};
constexpr NumberField kNumberFields[] = {
    {"id", "id", &VirusInfo::id},
    {"category", "category", &VirusInfo::category},
    {"priority", "priority", &VirusInfo::priority},
    {"storedNumber1", "number1", &VirusInfo::number10},
    {"storedNumber3", "number3", &VirusInfo::number2},
    {"reportedNumber", "number4", &VirusInfo::number7},
};
constexpr TextField kTextFields[] = {
    {"name", "text5", &VirusInfo::name1},
    {"description", "text6", &VirusInfo::text4},
    {"label", "text8", &VirusInfo::text8},
    {"advice", "text10", &VirusInfo::text13},
};

std::set<std::string> recordKeys() {
  std::set<std::string> keys = {"action", "features"};
  for (const NumberField& f : kNumberFields) keys.insert({f.name, f.wireName});
  for (const TextField& f : kTextFields) keys.insert({f.name, f.wireName});
  return keys;
}

// The key under which `object` holds a field named either way; an error when it holds both.
bool pickKey(const json& object, const char* name, const char* wireName, const std::string& where,
             const char*& key, std::string& error) {
  key = name;
  if (std::string_view(name) == wireName || !object.contains(wireName)) return true;
  if (object.contains(name)) {
    error = where + ": \"" + name + "\" and \"" + wireName + "\" name the same field; give one";
    return false;
  }
  key = wireName;
  return true;
}

// Reads one int32 member when present; `error` names it when it is not an integer in range.
bool readInt(const json& object, const char* key, const std::string& where, int32_t& out,
             std::string& error) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  bool inRange = false;
  if (it->is_number_unsigned()) {
    inRange = it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
  } else if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    inRange = value >= INT32_MIN && value <= INT32_MAX;
  }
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

bool parseFeature(const json& object, const std::string& where, const UpdateLimits& limits,
                  VirusFeature& out, std::string& error) {
  std::string kind;
  if (object.is_object() && object.contains("blob")) {
    error = where + ": a feature without a text form (a raw blob of a dump) cannot be written";
    return false;
  }
  if (!onlyKeys(object, kFeatureKeys, where, error) ||
      !readText(object, "kind", where, kind, error) ||
      !readText(object, "text", where, out.text, error)) {
    return false;
  }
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
  if (std::string passed = featureTextLimitPassed(out.text, limits); !passed.empty()) {
    error = where + ": " + passed;
    return false;
  }
  if (!parseServerFeature(out.code, out.text)) {
    error = where + ": the " + kind + " text \"" + excerpt(out.text) + "\" gives no rule";
    return false;
  }
  return true;
}

bool parseAction(const json& object, const std::string& where, int32_t& out, std::string& error) {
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

bool readFields(const json& object, const std::string& where, VirusInfo& out, std::string& error) {
  const char* key = nullptr;
  for (const NumberField& f : kNumberFields) {
    if (!pickKey(object, f.name, f.wireName, where, key, error) ||
        !readInt(object, key, where, out.*f.member, error)) {
      return false;
    }
  }
  for (const TextField& f : kTextFields) {
    if (!pickKey(object, f.name, f.wireName, where, key, error) ||
        !readText(object, key, where, out.*f.member, error)) {
      return false;
    }
  }
  return true;
}

bool parseRecord(const json& object, const std::string& where, const UpdateLimits& limits,
                 VirusInfo& out, std::string& error) {
  static const std::set<std::string> kRecordKeys = recordKeys();
  if (!onlyKeys(object, kRecordKeys, where, error)) return false;
  if (!object.contains("id")) {
    error = where + ": needs an \"id\"";
    return false;
  }
  if (!parseAction(object, where, out.action, error) || !readFields(object, where, out, error)) {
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
    if (!parseFeature((*features)[i], where + ", feature " + std::to_string(i + 1), limits,
                      feature, error)) {
      return false;
    }
    out.features.push_back(std::move(feature));
  }
  return true;
}

ordered_json featureToJson(const FeatureHeader& header) {
  FeatureStringLists lists;
  std::optional<FeatureRule> rule;
  VirusFeature text;
  if (decodeFeatureHeader(lists, header.type, header.blob, rule) == kDbOk && rule &&
      formatServerFeature(*rule, text) == kDbOk) {
    // The text form only when it gives these very bytes back, so that a dump recreates the
    // database byte for byte.
    Bytes again;
    if (encodeServerFeature(text.code, text.text, again) && again == header.blob) {
      return ordered_json{{"kind", featureKindName(header.type)}, {"text", jsonText(text.text)}};
    }
  }
  return ordered_json{{"type", header.type}, {"blob", hexEncode(header.blob)}};
}

}  // namespace

bool parseRuleFile(const json& file, RuleFile& out, std::string& error,
                   const UpdateLimits& limits) {
  out = RuleFile{};
  int32_t schema = kRuleFileSchema;
  if (!onlyKeys(file, kTopKeys, "rule file", error) ||
      !readInt(file, "schema", "rule file", schema, error) ||
      !readInt(file, "dataVersion", "rule file", out.dataVersion, error)) {
    return false;
  }
  if (schema != 1 && schema != kRuleFileSchema) {
    error = "rule file: \"schema\" " + std::to_string(schema) + " is not known (1 or 2)";
    return false;
  }
  const auto records = file.find("records");
  if (records == file.end() || !records->is_array()) {
    error = "rule file: needs a \"records\" list";
    return false;
  }
  for (size_t i = 0; i < records->size(); ++i) {
    VirusInfo info;
    if (!parseRecord((*records)[i], "record " + std::to_string(i + 1), limits, info, error)) {
      return false;
    }
    out.records.push_back(std::move(info));
  }
  return true;
}

ordered_json databaseToJson(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion) {
  ordered_json records = ordered_json::array();
  for (const MalwareRecord& record : db.records) {
    ordered_json features = ordered_json::array();
    for (const FeatureHeader& header : record.features) features.push_back(featureToJson(header));
    records.push_back(ordered_json{{"action", "add"},
                                   {"id", record.id},
                                   {"category", record.category},
                                   {"priority", record.priority},
                                   {"name", jsonText(record.text5)},
                                   {"description", jsonText(record.text6)},
                                   {"label", jsonText(record.text8)},
                                   {"advice", jsonText(record.text10)},
                                   {"reportedNumber", record.number4},
                                   {"storedNumber1", record.number1},
                                   {"storedNumber3", record.number3},
                                   {"features", std::move(features)}});
  }
  return ordered_json{{"schema", kRuleFileSchema},
                      {"dataVersion", dataVersion},
                      {"formatVersion", formatVersion},
                      {"records", std::move(records)}};
}

}  // namespace kiln
