/*
 * Converts rules between JSON, the VirusInfo records of an update and the records of a database.
 * Reading has two ways: parseRuleRecord takes a JSON object and collects its problems with place
 * and hint, while readPlainRuleRecord takes the record as a flat list of RecordSteps and answers
 * just yes or no, reusing memory from record to record. RecordSteps::document rebuilds the JSON
 * value that the first way needs. Both ways find fields through recordKeyTable, built from
 * kNumberFields and kTextFields. databaseToJson goes the other way and writes schema 2.
 */
#include "cli/rule_file.h"

#include "base/hex.h"
#include "cli/nearest_name.h"
#include "cli/output_text.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kiln {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The record fields by their names in schema 2 and, still accepted on input, the names of the
// database record (schema 1). Keys of the update element a server sends are in `number` or `text`.
struct NumberField {
  const char* name;
  const char* wireName;
  // A pointer to member lets one loop fill whichever field the key names. The member's number need
  // not match the wire name's: "number1" goes to number10 and "number3" to number2.
  int32_t VirusInfo::*member;
};
struct TextField {
  const char* name;
  const char* wireName;
  std::string VirusInfo::*member;
};
// "id" must stay first: readPlainRuleRecord takes number field 0 for the id, both when it stores
// the value and when it decides at the end whether an id was given.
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

// The list feeds the "did you mean" hints; which keys are accepted is decided by recordKeyTable.
std::vector<std::string> recordKeys() {
  std::vector<std::string> keys = {"action", "features"};
  for (const NumberField& f : kNumberFields) {
    keys.emplace_back(f.name);
    // "id", "category" and "priority" are spelled alike in both schemas and are listed once. The
    // string_view makes this a comparison of text, not of pointers.
    if (std::string_view(f.name) != f.wireName) keys.emplace_back(f.wireName);
  }
  for (const TextField& f : kTextFields) {
    keys.emplace_back(f.name);
    keys.emplace_back(f.wireName);
  }
  return keys;
}

std::vector<std::string> kindNames() {
  std::vector<std::string> names;
  for (int32_t type = kFirstFeatureType; type <= kLastFeatureType; ++type) {
    // Numbers in the range without a kind give null and are left out.
    if (const char* name = featureKindName(type)) names.emplace_back(name);
  }
  return names;
}

std::string inQuotes(std::string_view text) {
  std::string out = "\"";
  out += printable(text);
  out += '"';
  return out;
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& known) {
  const std::string near = nearestName(word, known);
  // No close name gives an empty hint, which parseFeature tests for to put a general one in its
  // place.
  if (near.empty()) return {};
  return "did you mean " + inQuotes(near) + "?";
}

// Collects the problems of one place (the file, a record, a feature): each names the place.
class Problems {
 public:
  // `out` is shared by the Problems of every place and must outlive them; the count is this
  // object's own.
  Problems(std::vector<RuleProblem>& out, size_t record, size_t feature)
      : out_(out), record_(record), feature_(feature) {}

  // Until this is called, problems carry hasId false and are placed by position alone, so a record
  // whose id could not be read is not shown with id 0.
  void setId(int32_t id) {
    hasId_ = true;
    id_ = id;
  }
  void add(const char* code, std::string field, std::string text, std::string hint = {}) {
    RuleProblem p;
    p.code = code;
    p.record = record_;
    p.hasId = hasId_;
    p.id = id_;
    p.feature = feature_;
    p.field = std::move(field);
    p.text = std::move(text);
    p.hint = std::move(hint);
    out_.push_back(std::move(p));
    ++count_;
  }
  size_t count() const { return count_; }
  // The inner object takes over the id but starts its own count at 0. What it adds does not raise
  // count() here, so a caller that needs the total must look at the size of the shared vector.
  Problems at(size_t feature) const {
    Problems inner(out_, record_, feature);
    inner.hasId_ = hasId_;
    inner.id_ = id_;
    return inner;
  }

 private:
  std::vector<RuleProblem>& out_;
  size_t record_;
  size_t feature_;
  bool hasId_ = false;
  int32_t id_ = 0;
  size_t count_ = 0;
};

// Reads one int32 member when present; a problem when it is not an integer in range.
void readInt(const json& object, const char* key, int32_t& value, Problems& out) {
  // An absent key or a bad value leaves `value` as it was, so the caller's default stands.
  const auto it = object.find(key);
  if (it == object.end()) return;
  bool inRange = false;
  // Unsigned goes first because is_number_integer is true for unsigned values as well:
  // 18446744073709551615 read as int64_t would turn into -1 and pass the range test. A fraction
  // such as 1.0 is neither and is refused.
  if (it->is_number_unsigned()) {
    inRange = it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
  } else if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    inRange = v >= INT32_MIN && v <= INT32_MAX;
  }
  if (!inRange) {
    out.add("wrong-type", key, inQuotes(key) + " must be an integer from -2147483648 to 2147483647",
            it->is_string() ? "write the number without quotes" : "");
    return;
  }
  value = static_cast<int32_t>(it->get<int64_t>());
}

// A text member: a JSON string, or {"hex": "..."} for bytes that are not UTF-8 (output_text.h).
bool readText(const json& object, const char* key, std::string& value, Problems& out) {
  // Absent counts as read, with `value` unchanged; a caller that needs the key must test for it
  // itself.
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!textFromJson(*it, value)) {
    out.add("wrong-type", key, inQuotes(key) + " must be a string",
            "write it in quotes (or as {\"hex\": \"...\"} for bytes that are not UTF-8)");
    return false;
  }
  return true;
}

// False, with a problem, when `object` is no object; every unknown key is a problem of its own.
bool onlyKeys(const json& object, const std::vector<std::string>& allowed, const char* what,
              Problems& out) {
  if (!object.is_object()) {
    out.add("not-an-object", "", "must be an object", std::string("write ") + what);
    return false;
  }
  for (const auto& item : object.items()) {
    // An unknown key does not make the result false. Callers that must refuse it compare count()
    // before and after, or look at the total.
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
      out.add("unknown-key", item.key(), "unknown key " + inQuotes(item.key()),
              didYouMean(item.key(), allowed));
    }
  }
  return true;
}

void parseFeature(const json& object, const UpdateLimits& limits, VirusFeature& feature,
                  Problems& out) {
  static const std::vector<std::string> kFeatureKeys = {"kind", "text"};
  static const std::vector<std::string> kKinds = kindNames();
  // Tested before onlyKeys: a raw feature as featureToJson writes it has the keys "type" and
  // "blob", and would otherwise be reported as two unknown keys instead of one problem that says
  // what is wrong.
  if (object.is_object() && object.contains("blob")) {
    out.add("raw-blob", "blob",
            "a feature without a text form (a raw blob of a dump) cannot be written",
            "write the feature as {\"kind\": ..., \"text\": ...}, or leave it out");
    return;
  }
  const size_t before = out.count();
  if (!onlyKeys(object, kFeatureKeys, "{\"kind\": ..., \"text\": ...}", out)) return;
  std::string kind;
  // Both texts are read before anything returns, so a feature with two bad values reports both at
  // once.
  const bool kindRead = readText(object, "kind", kind, out);
  const bool textRead = readText(object, "text", feature.text, out);
  if (!object.contains("kind") || !object.contains("text")) {
    out.add("missing-key", object.contains("kind") ? "text" : "kind", "needs \"kind\" and \"text\"",
            "write {\"kind\": \"PackageName\", \"text\": \"com.example.app\"} and the like");
  }
  if (!kindRead || !textRead || !object.contains("kind") || !object.contains("text")) return;
  const int32_t type = featureTypeByName(kind);
  if (type == kNoFeatureType) {
    std::string hint = didYouMean(kind, kKinds);
    if (hint.empty()) hint = "the kinds are listed in docs/rules.md";
    out.add("unknown-kind", "kind", "unknown kind " + inQuotes(kind), std::move(hint));
    return;
  }
  // The inverse of the subtraction in the rule checks: the stored code is the kind number with the
  // server bit added.
  feature.code = static_cast<int16_t>(type + kServerCodeBit);
  // featureTextLimitPassed answers with the words of the problem, and an empty answer means the
  // text fits.
  if (std::string passed = featureTextLimitPassed(feature.text, limits); !passed.empty()) {
    out.add("limit-passed", "text", std::move(passed), "split it over several features");
    return;
  }
  // Of the kinds, only a MinClassSuffix text can give no rule (a count below 1).
  if (out.count() == before && type == MinClassSuffix::kType &&
      !parseServerFeature(feature.code, feature.text)) {
    out.add("no-rule", "text",
            "the " + kind + " text \"" + excerpt(feature.text) + "\" gives no rule",
            type == MinClassSuffix::kType ? "begin with a count of 1 or more: \"2|.A|.B\"" : "");
  }
}

void parseAction(const json& object, int32_t& action, Problems& out) {
  // The default makes a record without "action" an "add".
  std::string text = "add";
  if (!readText(object, "action", text, out)) return;
  if (text == "add") {
    action = kActionAddOrReplace;
  } else if (text == "delete") {
    action = kActionDelete;
  } else {
    out.add("unknown-action", "action", "\"action\" must be \"add\" or \"delete\"",
            didYouMean(text, {"add", "delete"}));
  }
}

// Where each key of a record goes: a number or text field (by its index in kNumberFields or
// kTextFields), or a key read on its own (id, action, features).
struct RecordKey {
  // The field index means something for kNumber and kText; kOwn entries carry 0 there.
  enum Kind { kNumber, kText, kOwn } kind;
  size_t field;
};

std::unordered_map<std::string_view, RecordKey> recordKeyTable() {
  // The keys are views of string literals, which live as long as the program, so the table may be
  // kept in a static.
  std::unordered_map<std::string_view, RecordKey> table;
  for (size_t i = 0; i < std::size(kNumberFields); ++i) {
    table.emplace(kNumberFields[i].name, RecordKey{RecordKey::kNumber, i});
    // For a name spelled alike in both schemas this second emplace finds the key taken and changes
    // nothing.
    table.emplace(kNumberFields[i].wireName, RecordKey{RecordKey::kNumber, i});
  }
  for (size_t i = 0; i < std::size(kTextFields); ++i) {
    table.emplace(kTextFields[i].name, RecordKey{RecordKey::kText, i});
    table.emplace(kTextFields[i].wireName, RecordKey{RecordKey::kText, i});
  }
  // Assigned, not emplaced: the loop above has already entered "id" as a number field, and emplace
  // would leave that entry. As kOwn it is skipped by readFields, since readId has read it by then.
  table["id"] = RecordKey{RecordKey::kOwn, 0};
  table.emplace("action", RecordKey{RecordKey::kOwn, 0});
  table.emplace("features", RecordKey{RecordKey::kOwn, 0});
  return table;
}

// Every key of the record object in one pass: an unknown key, a field given under both of its
// names, a value of the wrong type are each a problem of their own.
void readFields(const json& object, VirusInfo& info, Problems& out) {
  static const std::unordered_map<std::string_view, RecordKey> kTable = recordKeyTable();
  static const std::vector<std::string> kRecordKeys = recordKeys();
  // One flag per field, not per key, so that "label" and "text8" in one record are seen as the
  // same field.
  bool numberSeen[std::size(kNumberFields)] = {};
  bool textSeen[std::size(kTextFields)] = {};
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    const auto slot = kTable.find(key);
    if (slot == kTable.end()) {
      out.add("unknown-key", key, "unknown key " + inQuotes(key), didYouMean(key, kRecordKeys));
      continue;
    }
    const RecordKey& k = slot->second;
    // These keys are read by readId, parseAction and readFeatures.
    if (k.kind == RecordKey::kOwn) continue;
    bool& seen = k.kind == RecordKey::kNumber ? numberSeen[k.field] : textSeen[k.field];
    const char* name =
        k.kind == RecordKey::kNumber ? kNumberFields[k.field].name : kTextFields[k.field].name;
    const char* wireName = k.kind == RecordKey::kNumber ? kNumberFields[k.field].wireName
                                                        : kTextFields[k.field].wireName;
    if (seen) {
      // The value met first stays; the second is not read, so its type is not checked either.
      out.add("same-field-twice", wireName,
              inQuotes(name) + " and " + inQuotes(wireName) + " name the same field; give one");
      continue;
    }
    seen = true;
    if (k.kind == RecordKey::kNumber) {
      readInt(object, key.c_str(), info.*kNumberFields[k.field].member, out);
    } else {
      readText(object, key.c_str(), info.*kTextFields[k.field].member, out);
    }
  }
}

// The record's id, read first so that every other problem of the record can name it.
void readId(const json& object, VirusInfo& info, Problems& out) {
  const auto id = object.find("id");
  if (id == object.end()) {
    out.add("missing-key", "id", "needs an \"id\"", "write \"id\": a number no other record has");
    return;
  }
  // readInt returns nothing, so an unchanged count is the sign that the id was read and may be
  // shown with later problems.
  const size_t before = out.count();
  readInt(object, "id", info.id, out);
  if (out.count() == before) out.setId(info.id);
}

void readFeatures(const json& object, const UpdateLimits& limits, VirusInfo& info,
                  const Problems& out) {
  const auto features = object.find("features");
  if (features == object.end()) return;
  // Feature 0 stands for the record itself, and at() gives an object that can be added to although
  // `out` is const.
  Problems here = out.at(0);
  if (!features->is_array()) {
    here.add("wrong-type", "features", "\"features\" must be a list",
             "write [{\"kind\": ..., \"text\": ...}, ...]");
    return;
  }
  info.features.reserve(features->size());
  for (size_t i = 0; i < features->size(); ++i) {
    Problems feature = out.at(i + 1);
    VirusFeature read;
    parseFeature((*features)[i], limits, read, feature);
    // The feature is added even when it had a problem; the record as a whole is then refused by
    // parseRuleRecord.
    info.features.push_back(std::move(read));
  }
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
    // The text is encoded again and compared with the stored blob, because a blob may decode to a
    // rule whose text would encode to other bytes.
    if (encodeServerFeature(text.code, text.text, again) && again == header.blob) {
      return ordered_json{{"kind", featureKindName(header.type)}, {"text", jsonText(text.text)}};
    }
  }
  // The fallback keeps the bytes visible in a dump, but parseFeature refuses this form with
  // "raw-blob", so such a dump does not load until the feature is changed or removed.
  return ordered_json{{"type", header.type}, {"blob", hexEncode(header.blob)}};
}

// The int32 of a plain number step; false when it is none (a text, a fraction, out of range).
bool plainInt(const RecordSteps::Step& step, int32_t& value) {
  if (step.kind == RecordSteps::Kind::kUnsigned) {
    // Compared as unsigned, before the cast: 4294967295 is refused here and does not wrap to -1.
    if (step.unsignedValue > static_cast<uint64_t>(INT32_MAX)) return false;
    value = static_cast<int32_t>(step.unsignedValue);
    return true;
  }
  if (step.kind != RecordSteps::Kind::kInteger || step.integer < INT32_MIN ||
      step.integer > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(step.integer);
  return true;
}

// One {"kind": ..., "text": ...} from steps[at] on; `at` ends after it.
bool plainFeature(const RecordSteps& record, size_t& at, const UpdateLimits& limits,
                  VirusFeature& feature) {
  using Kind = RecordSteps::Kind;
  const std::vector<RecordSteps::Step>& steps = record.steps();
  // A plain feature is exactly six steps: object, key, string, key, string, end. The caller keeps
  // `at` below the size, so the unsigned subtraction cannot wrap.
  if (steps.size() - at < 6 || steps[at].kind != Kind::kObject) return false;
  const std::string* kind = nullptr;
  const std::string* text = nullptr;
  for (size_t i = at + 1; i < at + 5; i += 2) {
    if (steps[i].kind != Kind::kKey || steps[i + 1].kind != Kind::kString) return false;
    const std::string& key = record.text(steps[i]);
    // A key that is not "kind" gets the text slot for the moment; the next line refuses it unless
    // it is "text".
    const std::string*& slot = key == "kind" ? kind : text;
    // A filled slot means a repeated key. Two rounds without a refusal therefore leave both
    // pointers set, which the dereferences below rely on.
    if (slot != nullptr || (key != "kind" && key != "text")) return false;
    slot = &record.text(steps[i + 1]);
  }
  if (steps[at + 5].kind != Kind::kObjectEnd) return false;
  // Moved on before the last tests; when those fail the whole record is given up, so the position
  // no longer matters.
  at += 6;
  const int32_t type = featureTypeByName(*kind);
  if (type == kNoFeatureType || !featureTextLimitPassed(*text, limits).empty()) return false;
  feature.code = static_cast<int16_t>(type + kServerCodeBit);
  feature.text = *text;
  // A count below 1 gives no rule; the other kinds need no trial parse.
  return type != MinClassSuffix::kType || parseServerFeature(feature.code, feature.text);
}

// The features into those `out` holds already, whose memory they reuse.
bool plainFeatures(const RecordSteps& record, size_t& at, const UpdateLimits& limits,
                   VirusInfo& out) {
  using Kind = RecordSteps::Kind;
  const std::vector<RecordSteps::Step>& steps = record.steps();
  if (steps[at].kind != Kind::kList) return false;
  ++at;
  size_t count = 0;
  while (at < steps.size() && steps[at].kind != Kind::kListEnd) {
    // Grows only past what earlier records needed. After a record of five features, one of two
    // overwrites the first two slots and the resize below drops the other three.
    if (count == out.features.size()) out.features.emplace_back();
    if (!plainFeature(record, at, limits, out.features[count++])) return false;
  }
  // The steps ended without a kListEnd, so the list is incomplete.
  if (at == steps.size()) return false;
  ++at;
  out.features.resize(count);
  return true;
}

// `out` as VirusInfo{} leaves it, but for the memory of its texts and features, which the next
// record reuses.
void resetKeepingMemory(VirusInfo& out) {
  // The default values come from a new VirusInfo, so a member added to the struct is reset without
  // a change here. A text missing from the list below would still be emptied, but would lose its
  // memory.
  VirusInfo fresh;
  for (std::string VirusInfo::*text :
       {&VirusInfo::name1, &VirusInfo::text4, &VirusInfo::text8, &VirusInfo::text13}) {
    (out.*text).clear();
    (fresh.*text).swap(out.*text);
  }
  // The features go across with their old contents, unlike the texts. The caller has to overwrite
  // or clear them, as readPlainRuleRecord does.
  fresh.features.swap(out.features);
  out = std::move(fresh);
}

}  // namespace

std::string problemPlace(const RuleProblem& p) {
  if (p.record == 0) return "rule file";
  std::string place = "record " + std::to_string(p.record);
  // The flag decides, not the value, since 0 can be a real id. A full place reads "record 3 (id
  // 1002), feature 2".
  if (p.hasId) place += " (id " + std::to_string(p.id) + ")";
  if (p.feature != 0) place += ", feature " + std::to_string(p.feature);
  return place;
}

std::string describeProblem(const RuleProblem& p) {
  std::string line = problemPlace(p);
  line += ": ";
  line += p.text;
  if (!p.hint.empty()) {
    line += "; ";
    line += p.hint;
  }
  return line;
}

bool parseRuleFileKeys(const json& file, bool recordsRequired, RuleFile& out,
                       std::vector<RuleProblem>& problems) {
  // "formatVersion" is allowed because databaseToJson writes it, but its value is not read here.
  static const std::vector<std::string> kTopKeys = {"schema", "dataVersion", "formatVersion",
                                                    "records"};
  Problems here(problems, 0, 0);
  if (!onlyKeys(file, kTopKeys, "{\"dataVersion\": ..., \"records\": [...]}", here)) return false;
  // A file without "schema" counts as the current one. A value of the wrong type also leaves this
  // default, so it is reported once and not as an unknown schema too.
  int32_t schema = kRuleFileSchema;
  readInt(file, "schema", schema, here);
  readInt(file, "dataVersion", out.dataVersion, here);
  // True even if the value was refused: it tells whether the key is there, not whether the version
  // is good.
  out.dataVersionGiven = file.contains("dataVersion");
  if (schema != 1 && schema != kRuleFileSchema) {
    here.add("unknown-schema", "schema",
             "\"schema\" " + std::to_string(schema) + " is not known (1 or 2)", "write 2");
  }
  const auto records = file.find("records");
  // A missing list is a problem when the caller requires one; a "records" that is no list is a
  // problem in both cases.
  if ((records == file.end() && recordsRequired) ||
      (records != file.end() && !records->is_array())) {
    here.add("missing-key", "records", "needs a \"records\" list", "write \"records\": [...]");
  }
  return here.count() == 0;
}

bool parseRuleRecord(const json& object, size_t position, const UpdateLimits& limits,
                     VirusInfo& out, std::vector<RuleProblem>& problems) {
  out = VirusInfo{};
  out.action = kActionAddOrReplace;
  // The shared vector is measured, not here.count(), because the problems of features are added
  // through other Problems objects. The four reads below all run whatever the ones before found,
  // so one pass reports the whole record.
  const size_t before = problems.size();
  Problems here(problems, position, 0);
  if (!object.is_object()) {
    here.add("not-an-object", "", "must be an object", "write {\"id\": ..., \"features\": [...]}");
    return false;
  }
  readId(object, out, here);
  parseAction(object, out.action, here);
  readFields(object, out, here);
  readFeatures(object, limits, out, here);
  return problems.size() == before;
}

bool parseRuleFile(const json& file, RuleFile& out, std::string& error,
                   const UpdateLimits& limits) {
  out = RuleFile{};
  std::vector<RuleProblem> problems;
  if (parseRuleFileKeys(file, true, out, problems)) {
    // operator[] on a const json needs the key to exist; parseRuleFileKeys was told the records
    // are required and has made sure of it.
    const json& records = file["records"];
    // Stops after the first record with a problem, as just one is reported.
    for (size_t i = 0; i < records.size() && problems.empty(); ++i) {
      VirusInfo info;
      if (parseRuleRecord(records[i], i + 1, limits, info, problems)) {
        out.records.push_back(std::move(info));
      }
    }
  }
  if (problems.empty()) return true;
  // The first problem, placed by position alone.
  RuleProblem first = problems.front();
  first.hasId = false;
  error = problemPlace(first) + ": " + first.text;
  // A refused file leaves no records behind, not even the good ones read before the problem.
  out = RuleFile{};
  return false;
}

// ordered_json keeps keys in the order written here. They must stay equal to the first names in
// kNumberFields and kTextFields, or a dump could not be read back.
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

namespace kiln {

void RecordSteps::addText(Kind kind, std::string& text) {
  if (textsUsed_ == texts_.size()) texts_.emplace_back();
  // Swapped, not copied: the caller's string comes back with whatever the slot held before, along
  // with its memory, so it must not be read as the old text.
  texts_[textsUsed_].swap(text);
  Step step(kind);
  // An index and not a pointer, since texts_ may move its strings when it grows.
  step.text = static_cast<uint32_t>(textsUsed_++);
  steps_.push_back(step);
}

void RecordSteps::addInteger(int64_t value) {
  Step step(Kind::kInteger);
  step.integer = value;
  steps_.push_back(step);
}

// Kept apart from addInteger so that values above INT64_MAX survive and document() gives back the
// same kind of number.
void RecordSteps::addUnsigned(uint64_t value) {
  Step step(Kind::kUnsigned);
  step.unsignedValue = value;
  steps_.push_back(step);
}

// readPlainRuleRecord refuses a fraction wherever it stands; the step is kept so that document()
// can show the value to the parser that explains problems.
void RecordSteps::addFloat(double value) {
  Step step(Kind::kFloat);
  step.floating = value;
  steps_.push_back(step);
}

void RecordSteps::addBoolean(bool value) {
  Step step(Kind::kBoolean);
  step.boolean = value;
  steps_.push_back(step);
}

// `open` is the stack of containers being filled and `slot` the member the last key named. The
// steps must be well nested, with keys only directly inside objects; an empty list of steps gives
// a null value.
json RecordSteps::document() const {
  json root;
  std::vector<json*> open;
  json* slot = nullptr;
  const auto place = [&](json&& value) -> json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    if (open.back()->is_array()) {
      open.back()->push_back(std::move(value));
      // The pointer stays good while it is on the stack: an element is added to this list only
      // after the container just placed has been closed.
      return &open.back()->back();
    }
    *slot = std::move(value);
    return slot;
  };
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Kind::kKey:
        // operator[] makes the member if it is new. A repeated key finds the same member, so its
        // later value replaces the earlier one.
        slot = &(*open.back())[text(step)];
        break;
      case Kind::kString:
        place(json(text(step)));
        break;
      case Kind::kInteger:
        place(json(step.integer));
        break;
      case Kind::kUnsigned:
        place(json(step.unsignedValue));
        break;
      case Kind::kFloat:
        place(json(step.floating));
        break;
      case Kind::kBoolean:
        place(json(step.boolean));
        break;
      case Kind::kNull:
        place(json(nullptr));
        break;
      case Kind::kObject:
        // The address of the placed object is pushed, not a copy, so what follows is written
        // straight into the document.
        open.push_back(place(json::object()));
        break;
      case Kind::kList:
        open.push_back(place(json::array()));
        break;
      case Kind::kObjectEnd:
      case Kind::kListEnd:
        open.pop_back();
        break;
    }
  }
  return root;
}

// False does not mean the record is wrong: a text given as {"hex": ...} is refused here but read
// by parseRuleRecord. After false, `out` may be partly filled or hold features of the record
// before, and must not be used.
bool readPlainRuleRecord(const RecordSteps& record, const UpdateLimits& limits, VirusInfo& out) {
  using Kind = RecordSteps::Kind;
  // The keys in a list: a search over some twenty short names costs less than hashing one.
  static const std::vector<std::pair<std::string_view, RecordKey>> kKeys = [] {
    // The order of the copied entries does not matter, because each key is in the table once.
    const std::unordered_map<std::string_view, RecordKey> table = recordKeyTable();
    return std::vector<std::pair<std::string_view, RecordKey>>(table.begin(), table.end());
  }();
  resetKeepingMemory(out);
  out.action = kActionAddOrReplace;
  const std::vector<RecordSteps::Step>& steps = record.steps();
  if (steps.empty() || steps[0].kind != Kind::kObject) return false;
  bool numberSeen[std::size(kNumberFields)] = {};
  bool textSeen[std::size(kTextFields)] = {};
  bool actionSeen = false;
  bool featuresSeen = false;
  // The step list is expected to stop after the last member: a kObjectEnd for the record itself
  // would be taken for a missing key and refused. The steps object, key "id", unsigned 7 give a
  // record with id 7.
  for (size_t at = 1; at < steps.size();) {
    // The second test catches a key at the very end, before steps[at + 1] is read.
    if (steps[at].kind != Kind::kKey || at + 1 == steps.size()) return false;
    const std::string& key = record.text(steps[at]);
    const RecordSteps::Step& value = steps[at + 1];
    const auto slot = std::find_if(kKeys.begin(), kKeys.end(), [&key](const auto& entry) {
      return entry.first.size() == key.size() && entry.first == key;
    });
    if (slot == kKeys.end()) return false;
    const RecordKey& k = slot->second;
    at += 2;
    // The table marks "id" as kOwn for readFields, so it is picked out by name here and treated as
    // number field 0.
    if (k.kind == RecordKey::kNumber || key == "id") {
      const size_t field = key == "id" ? 0 : k.field;
      // The flag catches the same key twice as well as a field given under both of its names.
      if (numberSeen[field] || !plainInt(value, out.*kNumberFields[field].member)) return false;
      numberSeen[field] = true;
    } else if (k.kind == RecordKey::kText) {
      if (textSeen[k.field] || value.kind != Kind::kString) return false;
      textSeen[k.field] = true;
      // Assigned into the cleared string, which can reuse the memory resetKeepingMemory saved.
      out.*kTextFields[k.field].member = record.text(value);
    } else if (key == "action") {
      if (actionSeen || value.kind != Kind::kString) return false;
      actionSeen = true;
      const std::string& action = record.text(value);
      if (action != "add" && action != "delete") return false;
      out.action = action == "add" ? kActionAddOrReplace : kActionDelete;
    } else {
      if (featuresSeen) return false;
      featuresSeen = true;
      // `at` is already past one value step, but a list takes many. Going back one puts it on the
      // kList step, and plainFeatures moves it past the matching end.
      at -= 1;
      if (!plainFeatures(record, at, limits, out)) return false;
    }
  }
  // Without a "features" key nothing has overwritten the features kept from the previous record,
  // and they would pass for this one's.
  if (!featuresSeen) out.features.clear();
  // The id is the one key a record must have.
  return numberSeen[0];
}

}  // namespace kiln
