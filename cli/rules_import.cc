/*
 * Turns lists of threat indicators (a hash list, a CSV table or MISP JSON) into a JSON rule file
 * whose records each add one feature. runRulesImport reads the whole input, readIndicators hands
 * it to the reader of its format, and the readers pass each raw value through makeIndicator, which
 * normalizes it or gives the reason it is refused. A bad value does not end the reading: messages
 * are collected, and a single one keeps the rule file from being written. importedRuleFile then
 * numbers the records upward from options.firstId, one per distinct indicator or one per event and
 * kind.
 */
#include "cli/rules_import.h"

#include "cli/exit_status.h"
#include "cli/output_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace kiln {
namespace {

using nlohmann::ordered_json;

// These texts are also written to the rule file as the kind of a feature, so changing one changes
// the output.
constexpr const char* kPackageSha256 = "PackageSha256";
constexpr const char* kCertMd5 = "CertMd5";
constexpr const char* kPackageName = "PackageName";
// The order of the records of one event, per event.
constexpr std::array<const char*, 3> kKindOrder = {kPackageSha256, kCertMd5, kPackageName};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The kind of a MISP attribute type or a CSV column; null for one that carries no indicator.
const char* kindOfType(std::string_view type) {
  // Case and outer blanks do not matter, so " SHA256 " is a package digest.
  const std::string t = lowered(trimmed(type));
  if (t == "sha256") return kPackageSha256;
  // Every MD5 is taken as a certificate digest; none of the three kinds stands for the MD5 of a
  // package.
  if (t == "md5" || t == "cert_md5" || t == "certmd5" || t == "x509-fingerprint-md5") {
    return kCertMd5;
  }
  if (t == "mobile-application-id" || t == "package" || t == "package_name" || t == "packagename") {
    return kPackageName;
  }
  return nullptr;
}

// A digest as the kind writes it: hex digits only (the colons of a fingerprint dropped), of the
// kind's length. False with the reason in `error`.
bool normalizedDigest(const char* kind, std::string_view raw, std::string& value,
                      std::string& error) {
  const bool sha256 = std::string_view(kind) == kPackageSha256;
  const size_t digits = sha256 ? 64 : 32;
  value.clear();
  for (const char c : raw) {
    // Dropped before the length is checked: a fingerprint of 16 bytes written AA:BB:... has 47
    // characters and leaves 32 digits.
    if (c == ':') continue;
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      error = "\"" + printable(excerpt(raw)) + "\" is not a hex digest";
      return false;
    }
    const auto byte = static_cast<unsigned char>(c);
    // One letter case per kind, lower for SHA-256 and upper for MD5, makes two spellings of a
    // digest equal, which the duplicate checks of addPerIndicator and addPerEvent rely on.
    value += static_cast<char>(sha256 ? std::tolower(byte) : std::toupper(byte));
  }
  if (value.size() != digits) {
    error = "\"" + printable(excerpt(raw)) + "\" is not a " + kind + " digest of " +
            std::to_string(digits) + " hex digits";
    return false;
  }
  return true;
}

// The letters, digits, '_' and '.' of a package name; anything else is no package's name.
bool validPackageName(std::string_view name) {
  // Refusing '|' matters beyond the name itself: addPerEvent joins values with that character, and
  // a name holding it would read as two.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
  });
}

// Sets only the kind and value, so callers may fill in name and description beforehand. On false
// the value may be half built and the indicator has to be dropped.
bool makeIndicator(const char* kind, std::string_view raw, Indicator& out, std::string& error) {
  out.kind = kind;
  if (std::string_view(kind) != kPackageName)
    return normalizedDigest(kind, trimmed(raw), out.value, error);
  out.value = std::string(trimmed(raw));
  if (validPackageName(out.value)) return true;
  error = "\"" + printable(excerpt(raw)) + "\" is not a package name";
  return false;
}

// Blank lines are kept so that index + 1 is the line number used in messages: "a\r\n\nb" gives
// "a", "" and "b". A final line end adds no empty line. The views point into the text passed in.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void readHashList(std::string_view text, const std::string& origin, ImportEvent& event,
                  std::vector<std::string>& errors) {
  const std::vector<std::string_view> lines = linesOf(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimmed(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // npos is the largest size_t, so min picks whichever separator exists; with neither, the
    // digest is the whole line.
    const size_t space = std::min(line.find(' '), line.find('\t'));
    const std::string_view digest = line.substr(0, space);
    std::string_view name = space == std::string_view::npos ? "" : trimmed(line.substr(space));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);  // sha256sum -b
    // The length alone decides the kind, counted without colons so that a 47-character fingerprint
    // counts as 32 digits. Non-hex characters are left for makeIndicator to refuse.
    const size_t digits = digest.size() - std::count(digest.begin(), digest.end(), ':');
    Indicator indicator;
    indicator.name = std::string(name);
    std::string error;
    if (digits != 32 && digits != 64) {
      error = "\"" + printable(excerpt(digest)) +
              "\" is neither a certificate MD5 (32 hex digits) nor a package SHA-256 (64)";
    } else if (makeIndicator(digits == 64 ? kPackageSha256 : kCertMd5, digest, indicator, error)) {
      event.indicators.push_back(std::move(indicator));
      continue;
    }
    errors.push_back(origin + ":" + std::to_string(i + 1) + ": " + error);
  }
}

// The line is the one the row starts on; a quoted field may carry the row over several more.
struct CsvRow {
  size_t line = 0;
  std::vector<std::string> cells;
};

// RFC 4180: fields separated by commas, a quoted field may hold commas, line ends and "" for a
// quote. False when a quoted field never ends.
bool readCsv(std::string_view text, std::vector<CsvRow>& rows) {
  // A row starts with one empty cell, so cells.back() is valid from the first character on.
  CsvRow row{1, {""}};
  size_t line = 1;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Must be tested before the closing quote: "a""b" is read as a"b, and the second quote of
      // the pair is skipped.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        row.cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        // Line ends inside quotes start no row but still count, or later messages would name the
        // wrong line.
        line += c == '\n' ? 1 : 0;
        row.cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.cells.emplace_back();
    } else if (c == '\n') {
      // Removes the '\r' of a CRLF line end, which otherwise would stay in the last cell.
      if (!row.cells.back().empty() && row.cells.back().back() == '\r') row.cells.back().pop_back();
      rows.push_back(std::move(row));
      row = CsvRow{++line, {""}};
    } else {
      row.cells.back() += c;
    }
  }
  // Keeps a last row that has no line end. After a final line end only one empty cell is left, and
  // that is no row.
  if (row.cells.size() > 1 || !row.cells[0].empty()) rows.push_back(std::move(row));
  // Blank lines hold no row.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const CsvRow& r) {
                              // A line of just commas has several cells and is kept; its empty
                              // cells yield nothing later.
                              return r.cells.size() == 1 && trimmed(r.cells[0]).empty();
                            }),
             rows.end());
  // On false the rows read so far are incomplete and must not be used.
  return !quoted;
}

// Where the header puts things. Type and value count only as a pair, while each column in
// indicators stands alone.
struct CsvColumns {
  std::vector<std::pair<size_t, const char*>> indicators;  // column, kind
  std::optional<size_t> type, value, name, description;
};

// The header "sha256,name,md5" gives the indicators (0, PackageSha256) and (2, CertMd5) and name
// 1. Columns of the same kind are all kept; of two columns titled name, the later one wins.
CsvColumns columnsOf(const std::vector<std::string>& header) {
  CsvColumns columns;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string title = lowered(trimmed(header[i]));
    if (const char* kind = kindOfType(title)) columns.indicators.emplace_back(i, kind);
    if (title == "type") columns.type = i;
    if (title == "value") columns.value = i;
    if (title == "name") columns.name = i;
    if (title == "description") columns.description = i;
  }
  return columns;
}

void readCsvFile(std::string_view text, const std::string& origin, ImportEvent& event,
                 std::vector<std::string>& errors) {
  std::vector<CsvRow> rows;
  if (!readCsv(text, rows)) {
    errors.push_back(origin + ": a quoted field does not end");
    return;
  }
  // Not an error here: runRulesImport reports an input that yields no indicator at all.
  if (rows.empty()) return;
  const CsvColumns columns = columnsOf(rows[0].cells);
  const bool typed = columns.type && columns.value;
  if (columns.indicators.empty() && !typed) {
    errors.push_back(origin +
                     ":1: the header names no indicator column (sha256, md5, "
                     "x509-fingerprint-md5, package, or type and value)");
    return;
  }
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& cells = rows[r].cells;
    // A row shorter than the header reads as having empty cells at its end, as does a column the
    // header lacks.
    const auto cell = [&cells](std::optional<size_t> at) {
      return at && *at < cells.size() ? std::string(trimmed(cells[*at])) : std::string();
    };
    std::vector<std::pair<const char*, std::string>> found;
    for (const auto& [column, kind] : columns.indicators) {
      // A row need not fill every indicator column, so empty cells are passed over in silence.
      if (!cell(column).empty()) found.emplace_back(kind, cell(column));
    }
    if (typed) {
      // A type that maps to no kind is skipped silently. A known type with an empty value still
      // goes on and is reported as an error by makeIndicator.
      if (const char* kind = kindOfType(cell(columns.type))) {
        found.emplace_back(kind, cell(columns.value));
      }
    }
    for (const auto& [kind, raw] : found) {
      Indicator indicator;
      indicator.name = cell(columns.name);
      indicator.description = cell(columns.description);
      std::string error;
      if (makeIndicator(kind, raw, indicator, error)) {
        event.indicators.push_back(std::move(indicator));
      } else {
        errors.push_back(origin + ":" + std::to_string(rows[r].line) + ": " + error);
      }
    }
  }
}

std::string stringField(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto at = object.find(key);
  if (at == object.end()) return "";
  if (at->is_string()) return at->get<std::string>();
  // Lets an event id written as a number serve like one written as a string: 42 becomes "42".
  if (at->is_number_integer()) return std::to_string(at->get<int64_t>());
  return "";
}

// The attributes of one MISP attribute list; a composite type (filename|sha256) is split with
// its value.
void readAttributes(const nlohmann::json& list, const std::string& where, ImportEvent& event,
                    std::vector<std::string>& errors) {
  if (!list.is_array()) return;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string type = stringField(list[i], "type");
    const std::string value = stringField(list[i], "value");
    const std::string comment = stringField(list[i], "comment");
    std::vector<std::string_view> types;
    std::vector<std::string_view> values;
    // Type and value are cut in step: "filename|sha256" with "a.apk|ab12" gives filename with
    // a.apk, then sha256 with ab12. The loop ends when either has no '|' left, so both lists have
    // the same length and values[part] below stays in range. The views point into the two strings
    // above.
    for (std::string_view t = type, v = value;;) {
      types.push_back(t.substr(0, t.find('|')));
      values.push_back(v.substr(0, v.find('|')));
      if (t.find('|') == std::string_view::npos || v.find('|') == std::string_view::npos) break;
      t.remove_prefix(t.find('|') + 1);
      v.remove_prefix(v.find('|') + 1);
    }
    for (size_t part = 0; part < types.size(); ++part) {
      const char* kind = kindOfType(types[part]);
      // Parts without a kind, such as the file name, are expected and give no message.
      if (kind == nullptr) continue;
      Indicator indicator;
      indicator.name = event.name;
      indicator.description = comment;
      std::string error;
      if (makeIndicator(kind, values[part], indicator, error)) {
        event.indicators.push_back(std::move(indicator));
      } else {
        errors.push_back(where + " attribute " + std::to_string(i + 1) + ": " + error);
      }
    }
  }
}

void readMispEvent(const nlohmann::json& json, const std::string& where,
                   std::vector<ImportEvent>& events, std::vector<std::string>& errors) {
  // Accepts the event bare or wrapped in "Event". Both branches are lvalues of the same type, so
  // this refers into json and copies nothing.
  const nlohmann::json& event = json.is_object() && json.contains("Event") ? json["Event"] : json;
  if (!event.is_object()) {
    errors.push_back(where + ": not a MISP event");
    return;
  }
  ImportEvent read;
  // Has to be set before readAttributes runs, which copies it into each indicator.
  read.name = stringField(event, "info");
  const std::string id = stringField(event, "id");
  const std::string named = where + (id.empty() ? "" : " (event " + id + ")");
  if (event.contains("Attribute")) readAttributes(event["Attribute"], named, read, errors);
  if (event.contains("Object") && event["Object"].is_array()) {
    for (const nlohmann::json& object : event["Object"]) {
      if (object.is_object() && object.contains("Attribute")) {
        readAttributes(object["Attribute"], named + " object", read, errors);
      }
    }
  }
  // Pushed even without indicators; such an event gives no record.
  events.push_back(std::move(read));
}

void readMisp(std::string_view text, const std::string& origin, std::vector<ImportEvent>& events,
              std::vector<std::string>& errors) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which becomes an
  // ordinary message.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    errors.push_back(origin + ": not JSON");
    return;
  }
  // Three shapes are taken: a list of events, an object whose "response" holds the events, or one
  // event by itself.
  const nlohmann::json* list = &json;
  if (json.is_object() && json.contains("response")) list = &json["response"];
  if (!list->is_array()) {
    readMispEvent(*list, origin, events, errors);
    return;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    readMispEvent((*list)[i], origin + ": event " + std::to_string(i + 1), events, errors);
  }
}

// A name or description set in the options replaces the one read, for all records alike.
// ordered_json writes the keys in the order given here.
ordered_json recordOf(int32_t id, const std::string& name, const std::string& description,
                      const ImportOptions& options, const char* kind, const std::string& text) {
  return {{"action", "add"},
          {"id", id},
          {"category", options.category},
          {"priority", options.priority},
          {"name", jsonText(options.name.value_or(name))},
          {"description", jsonText(options.description.value_or(description))},
          {"label", jsonText(options.label)},
          {"advice", jsonText(options.advice)},
          {"features", ordered_json::array({{{"kind", kind}, {"text", text}}})}};
}

std::string firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

void addPerIndicator(const ImportEvent& event, const ImportOptions& options,
                     std::set<std::pair<std::string, std::string>>& seen, int32_t& id,
                     ordered_json& records) {
  for (const Indicator& i : event.indicators) {
    // The set spans all events, so an indicator found again later is skipped and the first one's
    // name and description stand. Skipping comes before id++, which leaves no gaps in the ids.
    if (!seen.emplace(i.kind, i.value).second) continue;
    // The indicator's own name comes first, then the event's, then kind and value, so the name is
    // not left empty.
    const std::string name = firstOf(firstOf(i.name, event.name), i.kind + " " + i.value);
    records.push_back(recordOf(id++, name, i.description, options, i.kind.c_str(), i.value));
  }
}

void addPerEvent(const ImportEvent& event, const ImportOptions& options, int32_t& id,
                 ordered_json& records) {
  // Gives at most one record per kind, in the fixed order of kKindOrder whatever the order of the
  // input.
  for (const char* kind : kKindOrder) {
    // Duplicates are dropped within this event and kind only; a value that two events share
    // appears in the records of both.
    std::set<std::string> seen;
    std::string text;
    for (const Indicator& i : event.indicators) {
      if (i.kind != kind || !seen.insert(i.value).second) continue;
      // Two package names a.b and c.d become the single text "a.b|c.d".
      text += (text.empty() ? "" : "|") + i.value;
    }
    if (text.empty()) continue;
    const std::string name = firstOf(event.name, std::string(kind) + " list");
    records.push_back(recordOf(id++, name, "", options, kind, text));
  }
}

bool readInput(const std::string& input, std::string& text, std::ostream& err) {
  std::ifstream file;
  if (input != "-") {
    // Binary mode leaves line ends as they are; the line and CSV readers remove '\r' themselves.
    file.open(input, std::ios::binary);
    if (!file) {
      err << "amscan: rules import: cannot open " << input << "\n";
      return false;
    }
  }
  std::istream& in = input == "-" ? std::cin : file;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err << "amscan: rules import: cannot read " << input << "\n";
    return false;
  }
  return true;
}

}  // namespace

// Appends to events and errors without clearing them. MISP input may add several events; a hash
// list or CSV adds exactly one.
void readIndicators(ImportSource source, std::string_view text, const std::string& origin,
                    std::vector<ImportEvent>& events, std::vector<std::string>& errors) {
  if (source == ImportSource::kMisp) {
    readMisp(text, origin, events, errors);
    return;
  }
  // This event gets no name, so records fall back on the indicator's name or on one made from the
  // kind.
  ImportEvent event;
  if (source == ImportSource::kCsv) {
    readCsvFile(text, origin, event, errors);
  } else {
    readHashList(text, origin, event, errors);
  }
  events.push_back(std::move(event));
}

ordered_json importedRuleFile(const std::vector<ImportEvent>& events,
                              const ImportOptions& options) {
  ordered_json records = ordered_json::array();
  // Kept outside the loop so that duplicates are found across events; the per-event form does not
  // use it.
  std::set<std::pair<std::string, std::string>> seen;
  int32_t id = options.firstId;
  for (const ImportEvent& event : events) {
    if (options.perEvent) {
      addPerEvent(event, options, id, records);
    } else {
      addPerIndicator(event, options, seen, id, records);
    }
  }
  ordered_json file{{"schema", 2}};
  // Written only when the option is set, and ahead of the records because key order is kept.
  if (options.dataVersion) file["dataVersion"] = *options.dataVersion;
  file["records"] = std::move(records);
  return file;
}

int runRulesImport(const std::string& input, const std::string& output,
                   const ImportOptions& options, std::ostream& out, std::ostream& err) {
  std::string text;
  if (!readInput(input, text, err)) return kExitError;
  std::vector<ImportEvent> events;
  std::vector<std::string> errors;
  readIndicators(options.source, text, input, events, errors);
  size_t indicators = 0;
  for (const ImportEvent& event : events) indicators += event.indicators.size();
  // Added only when nothing else went wrong, as the earlier messages already explain an empty
  // result.
  if (errors.empty() && indicators == 0) errors.push_back(input + ": no indicator to import");
  // Every id must fit: at most one record per indicator.
  if (static_cast<int64_t>(options.firstId) + static_cast<int64_t>(indicators) - 1 >
      std::numeric_limits<int32_t>::max()) {
    // The sum is taken in 64 bits so that the check cannot overflow itself: firstId 2147483647
    // with two indicators gives 2147483648, which is refused.
    errors.push_back("the ids from " + std::to_string(options.firstId) + " do not fit");
  }
  for (const std::string& error : errors) err << "amscan: rules import: " << error << "\n";
  // Returns before the output is opened, so a failed import leaves an existing rule file
  // untouched.
  if (!errors.empty()) return kExitError;
  const ordered_json file = importedRuleFile(events, options);
  const std::string json = jsonLine(file, 2) + "\n";
  if (output.empty() || output == "-") {
    out << json;
  } else {
    std::ofstream written(output, std::ios::binary | std::ios::trunc);
    written << json;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // caught by the test below.
    written.close();
    if (!written) {
      err << "amscan: rules import: cannot write " << output << "\n";
      return kExitError;
    }
  }
  const size_t count = file["records"].size();
  // The summary goes to err, keeping out pure JSON. Records can be fewer than indicators, through
  // duplicates or joining per event.
  err << "amscan: rules import: " << count << (count == 1 ? " record" : " records") << " from "
      << indicators << (indicators == 1 ? " indicator" : " indicators") << "\n";
  return kExitClean;
}

}  // namespace kiln
