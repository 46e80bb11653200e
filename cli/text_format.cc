/*
 * Writes scan outcomes, the closing summary, the records that matched nothing and a database dump
 * as plain text. The line of a package is first put together from raw strings and made printable
 * once, as a whole, while an explanation is treated line by line to keep its line breaks. Warnings
 * go to a stream of their own, apart from the results.
 */
#include "cli/text_format.h"

#include "cli/explain.h"
#include "cli/output_text.h"
#include "cli/rule_file.h"
#include "engine/analysis_status.h"

#include <algorithm>
#include <iomanip>
#include <nlohmann/json.hpp>

namespace kiln {
namespace {

// `text` of lines each ending in a newline, each line made printable on its own.
std::string printableLines(const std::string& text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    // Without a newline left, find gives npos and min cuts it to the size, so a last line lacking
    // its newline is still written and gains one. Then `start` passes the size and the loop ends.
    // An empty text gives no line at all.
    const size_t end = std::min(text.find('\n', start), text.size());
    out += printable(std::string_view(text).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

std::string plural(size_t n, const char* one, const char* many) {
  // Zero takes the plural: "0 errors".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "record 7 Name matched no package: ClassPrefix (feature 1) held in none, ...".
std::string unmatchedLine(const UnmatchedRecord& record) {
  std::string held;
  // Joined before the sentence is built, because an empty `held` decides how the sentence ends.
  for (const UnmatchedFeature& f : record.features) {
    held += (held.empty() ? "" : ", ") + f.kind + " (feature " + std::to_string(f.feature) +
            ") held in " + (f.heldIn == 0 ? std::string("none") : std::to_string(f.heldIn));
  }
  return "record " + std::to_string(record.recordId) +
         (record.name.empty() ? "" : " " + record.name) + " matched no package" +
         (held.empty() ? ": it has no feature" : ": " + held);
}

// One record of the dump; `json` is its entry in the rule file, whose features carry the
// server's text form of each rule.
void printRecord(const MalwareRecord& record, const nlohmann::ordered_json& json,
                 std::ostream& out) {
  out << "record " << record.id << ": " << categoryName(record.category) << ", priority "
      << record.priority << ", reportedNumber " << record.number4 << ", storedNumber1 "
      << record.number1 << ", storedNumber3 " << record.number3 << "\n";
  out << "  name \"" << printableAscii(record.text5) << "\"\n  description \""
      << printableAscii(record.text6) << "\"\n  label \"" << printableAscii(record.text8)
      << "\"\n  advice \"" << printableAscii(record.text10) << "\"\n";
  for (const auto& feature : json["features"]) {
    std::string text;
    // The test for "kind" must come first: reading a missing key of a const JSON object is
    // undefined. A feature without a kind, or whose text cannot be converted, falls back to its
    // type and blob, so the entry must hold both in that case.
    if (feature.contains("kind") && textFromJson(feature["text"], text)) {
      out << "  " << feature["kind"].get<std::string>() << ": " << printableAscii(text) << "\n";
    } else {
      out << "  type " << feature["type"].get<int32_t>() << " (no text form): blob "
          << feature["blob"].get<std::string>() << "\n";
    }
  }
}

// The line of one package before it is made printable.
std::string outcomeLine(const Outcome& o) {
  std::string line = o.path + ": ";
  // An error wins over everything else: a package with an error is shown neither as detected nor
  // as clean, and gets no note on incomplete analysis.
  if (!o.error.empty()) {
    line += "ERROR " + o.error;
  } else if (o.detected) {
    const AvScanResult& r = o.result;
    line += "DETECTED " + (r.text5.empty() ? std::string("(no name)") : r.text5);
    line += " | record " + std::to_string(r.virusId) + " | " + categoryName(r.category);
    if (!r.text8.empty()) line += " | label: " + r.text8;
    if (!r.text6.empty()) line += " | " + r.text6;
    if (!r.text10.empty()) line += " | advice: " + r.text10;
  } else {
    line += "clean";
  }
  // Follows either verdict, so a line can read "a.apk: clean [incomplete analysis: ...]". An
  // outcome from the service brings its reason in `served`; otherwise it is worked out from the
  // local report.
  if (o.error.empty() && !o.complete) {
    line +=
        " [incomplete analysis: " + (o.served ? o.served->reason : analysisReason(o.report)) + "]";
  }
  if (o.isBundle && !o.inner.empty()) {
    line += " [bundle of " + std::to_string(o.inner.size()) +
            (o.inner.size() == 1 ? " package" : " packages");
    // `worstInner` must be o.path, one separator character and the inner name: for a path of 6
    // characters the first 7 are dropped. A value no longer than the path would make substr throw.
    // With a single package inside there is nothing to rank, so no worst is named.
    if (o.inner.size() > 1) line += ", worst: " + o.worstInner.substr(o.path.size() + 1);
    line += "]";
  }
  return line;
}

}  // namespace

void TextFormatter::header(std::ostream& /*out*/) const {}

void TextFormatter::warning(const Outcome& o, std::ostream& err) const {
  if (o.warning.empty()) return;
  err << "amscan: " << printable(o.path) << ": warning: " << printable(o.warning) << "\n";
}

void TextFormatter::outcome(const Outcome& o, const std::vector<MalwareRecord>& records,
                            std::ostream& out) const {
  out << printable(outcomeLine(o)) << "\n";
  if (o.explanation) out << printableLines(explanationText(*o.explanation, records));
}

void TextFormatter::summary(const ScanSummary& s, std::ostream& out) const {
  const ScanCounts& c = s.counts;
  // std::fixed and the precision stay set on `out` after the call, so later floating-point output
  // to the same stream also gets two decimals. An elapsed time of 3.456 prints as 3.46.
  out << plural(c.packages, "package", "packages") << " scanned: " << c.detections << " detected, "
      << plural(c.errors, "error", "errors") << ", " << c.incomplete << " incomplete, "
      << std::fixed << std::setprecision(2) << s.elapsedSeconds << " s";
  // Paths left unscanned are mentioned only when `interruptedBy` is set, whatever `notScanned`
  // holds.
  if (!s.interruptedBy.empty()) {
    out << " (interrupted by " << s.interruptedBy << "; " << s.notScanned
        << (s.notScanned == 1 ? " path" : " paths") << " not scanned)";
  }
  out << "\n";
}

void TextFormatter::unmatched(const std::vector<UnmatchedRecord>& records,
                              std::ostream& out) const {
  if (records.empty()) out << "every record matched at least one package\n";
  for (const UnmatchedRecord& record : records) out << unmatchedLine(record) << "\n";
}

void TextFormatter::database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                             std::ostream& out) const {
  // The whole database is converted once, ahead of the loop, rather than for each record. The loop
  // pairs the two by index, so databaseToJson must keep the records in the order of db.records and
  // leave none out; otherwise a record would be printed with the features of another.
  const nlohmann::ordered_json dump = databaseToJson(db, dataVersion, formatVersion);
  out << "data version " << dataVersion << ", format version " << formatVersion << ", "
      << db.records.size() << " records\n";
  for (size_t i = 0; i < db.records.size(); ++i)
    printRecord(db.records[i], dump["records"][i], out);
}

}  // namespace kiln
