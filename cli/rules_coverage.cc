/*
 * Folds the outcomes of one or two corpus scans into a CoverageReport and prints it as text, JSON
 * or HTML. runCoverage drives it: load the records, scan the corpus, then the clean corpus, build
 * the report with coverageOf, write it, and derive the exit status from it. Inside coverageOf the
 * order matters: the record rows must exist before addCorpus can count matches into them by
 * position, and the kinds are summed from the finished rows. The printers only read the report,
 * sharing the small text helpers. neverMatched and falsePositives hand out pointers into
 * report.records, so the report has to outlive their results.
 */
#include "cli/rules_coverage.h"

#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/json_format.h"
#include "cli/output_text.h"
#include "cli/rules_test.h"
#include "database/feature_rule.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

namespace kiln {
namespace {

using nlohmann::ordered_json;

// A type that has no name still gets a readable label: type 300 without one becomes "type 300".
std::string kindName(int32_t type) {
  const char* name = featureKindName(type);
  return name == nullptr ? "type " + std::to_string(type) : name;
}

// Row c describes records[c], in the same order, because addCorpus uses the positions in a scan's
// matches as indexes into this vector.
std::vector<RecordCoverage> recordsOf(const std::vector<MalwareRecord>& records) {
  std::vector<RecordCoverage> out(records.size());
  for (size_t c = 0; c < records.size(); ++c) {
    RecordCoverage& r = out[c];
    r.position = c;
    r.id = records[c].id;
    r.name = records[c].text5;
    r.category = records[c].category;
    // One entry per rule, so a record with two rules of one type lists that type twice; kindsOf
    // allows for the repeats.
    for (const auto& f : records[c].features) r.types.push_back(f.type);
  }
  return out;
}

// Adds the hits and costs of one corpus's scans to `report`: into the clean columns with
// `isClean`.
void addCorpus(const CorpusScan& scan, bool isClean, size_t examples, CoverageReport& report,
               CorpusCoverage& counts, KindCosts& costs) {
  counts.elapsedSeconds = scan.elapsedSeconds;
  for (const Outcome* o : scannedPackages(scan.outcomes)) {
    ++counts.packages;
    // A package with an error counts in packages and errors and nowhere else: with 10 packages of
    // which 2 failed, packages is 10, errors is 2, and matched and incomplete are drawn from the
    // other 8.
    if (!o->error.empty()) {
      ++counts.errors;
      continue;
    }
    counts.incomplete += o->complete ? 0 : 1;
    counts.matched += o->matched.empty() ? 0 : 1;
    for (const size_t position : o->matched) {
      // A position beyond the rows would index out of bounds, so it is passed over.
      if (position >= report.records.size()) continue;
      RecordCoverage& r = report.records[position];
      // References pick the column pair once, so that the counting below is the same code for both
      // corpora.
      size_t& hits = isClean ? r.cleanHits : r.hits;
      std::vector<std::string>& named = isClean ? r.cleanPackages : r.packages;
      ++hits;
      // The hit count keeps growing after the list of names is full. With 5 examples and 8 hits,
      // the first 5 paths are kept and joined later shows the 8.
      if (named.size() < examples) named.push_back(o->path);
    }
    // Slot k stands for feature type kFirstFeatureType + k, as kindsOf reads it back. The loop
    // stops at the shorter of the two tables, so a package without costs adds nothing. The sums
    // run over both corpora because coverageOf passes the same table twice.
    for (size_t k = 0; k < o->kindCosts.size() && k < costs.size(); ++k) {
      costs[k].tested += o->kindCosts[k].tested;
      costs[k].held += o->kindCosts[k].held;
      costs[k].nanoseconds += o->kindCosts[k].nanoseconds;
    }
    report.readingNanoseconds += o->readingNanoseconds;
  }
  // The first signal recorded stays, and coverageOf adds the main corpus first. The packages not
  // scanned are summed over both scans.
  if (scan.signal != 0 && report.interruptedBy.empty()) {
    report.interruptedBy = scan.signal == SIGINT ? "SIGINT" : "SIGTERM";
  }
  report.notScanned += scan.notScanned;
}

// Builds one row per feature type in type order. A record's hits go to each kind it has a rule of,
// so the column can sum to more than the record hits: a record with 4 hits and rules of two kinds
// adds 4 to both.
std::vector<KindCoverage> kindsOf(const std::vector<RecordCoverage>& records,
                                  const KindCosts& costs) {
  std::vector<KindCoverage> kinds;
  for (int32_t type = kFirstFeatureType; type <= kLastFeatureType; ++type) {
    KindCoverage k;
    k.type = type;
    k.kind = kindName(type);
    k.cost = costs[static_cast<size_t>(type - kFirstFeatureType)];
    for (const RecordCoverage& r : records) {
      // A search for the type, not a walk over its entries, makes a record count once per kind
      // however many of its rules are of that kind.
      if (std::find(r.types.begin(), r.types.end(), type) == r.types.end()) continue;
      ++k.records;
      k.hits += r.hits;
      k.cleanHits += r.cleanHits;
    }
    // A kind that no record uses and no scan tested is left out, which keeps the table to rows
    // that say something.
    if (k.records > 0 || k.cost.tested > 0) kinds.push_back(std::move(k));
  }
  return kinds;
}

double secondsOf(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Three decimals keep microseconds visible: 1234567 nanoseconds give "1.235 ms".
std::string milliseconds(uint64_t nanoseconds) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << static_cast<double>(nanoseconds) / 1e6 << " ms";
  return text.str();
}

// Zero takes the plural: "0 packages", "1 package", "2 packages".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads like "12 packages, 3 matched, 1 error, 0 incomplete, 4.50 s"; the text and HTML reports
// share it.
std::string corpusLine(const CorpusCoverage& c) {
  std::ostringstream text;
  text << plural(c.packages, "package", "packages") << ", " << c.matched << " matched, "
       << plural(c.errors, "error", "errors") << ", " << c.incomplete << " incomplete, "
       << std::fixed << std::setprecision(2) << c.elapsedSeconds << " s";
  return text.str();
}

// Here total is the full hit count while paths holds only the examples kept. Two paths of 7 hits
// give "a, b, ... (7)"; when every hit is named, the tail is absent.
std::string joined(const std::vector<std::string>& paths, size_t total) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + printable(path);
  if (total > paths.size()) text += ", ... (" + std::to_string(total) + ")";
  return text;
}

std::string recordLabel(const RecordCoverage& r) {
  return std::to_string(r.id) + (r.name.empty() ? "" : " " + printable(r.name));
}

// ---- Text ----

void printText(const CoverageReport& report, std::ostream& out) {
  out << "coverage of " << printable(report.database) << "\n";
  out << "corpus: " << corpusLine(report.corpus) << "\n";
  if (report.clean) out << "clean corpus: " << corpusLine(*report.clean) << "\n";
  if (!report.interruptedBy.empty()) {
    out << "interrupted by " << report.interruptedBy << ": " << report.notScanned
        << " packages not scanned\n";
  }
  // setw applies to the next value only, whereas left and right stay in force, so each row sets
  // the alignment again before its first column and after it. The widths here must match those of
  // the rows below.
  out << "\n" << std::left << std::setw(12) << "record" << std::right << std::setw(8) << "hits"
      << std::setw(8) << "clean" << "  name: packages\n";
  for (const RecordCoverage& r : report.records) {
    // The clean column shows "-" when there was no clean corpus, which sets that case apart from a
    // record with 0 clean hits.
    out << std::left << std::setw(12) << r.id << std::right << std::setw(8) << r.hits
        << std::setw(8) << (report.clean ? std::to_string(r.cleanHits) : "-") << "  "
        << printable(r.name) << ": ";
    if (r.hits == 0 && r.cleanHits == 0) {
      out << "never matched\n";
      continue;
    }
    out << joined(r.packages, r.hits);
    if (r.cleanHits > 0) out << "; clean: " << joined(r.cleanPackages, r.cleanHits);
    out << "\n";
  }
  const std::vector<const RecordCoverage*> never = neverMatched(report);
  out << "\nnever matched: " << plural(never.size(), "record", "records");
  // Comparing with front() picks the separator: ": " before the first record, ", " before the
  // others. An empty list never enters the loop, so front() is not called on it.
  for (const RecordCoverage* r : never) out << (r == never.front() ? ": " : ", ") << recordLabel(*r);
  out << "\n";
  if (report.clean) {
    const std::vector<const RecordCoverage*> fired = falsePositives(report);
    out << "false positives: " << plural(fired.size(), "record", "records");
    for (const RecordCoverage* r : fired) {
      out << (r == fired.front() ? ": " : ", ") << recordLabel(*r) << " ("
          << plural(r->cleanHits, "clean package", "clean packages") << ")";
    }
    out << "\n";
  }
  // These column widths are repeated in the row loop below; change both together or the headings
  // drift from their numbers.
  out << "\n" << std::left << std::setw(16) << "kind" << std::right << std::setw(9) << "records"
      << std::setw(8) << "hits" << std::setw(8) << "clean" << std::setw(14) << "rules tested"
      << std::setw(10) << "held" << std::setw(14) << "time" << "\n";
  for (const KindCoverage& k : report.kinds) {
    out << std::left << std::setw(16) << k.kind << std::right << std::setw(9) << k.records
        << std::setw(8) << k.hits << std::setw(8) << k.cleanHits << std::setw(14) << k.cost.tested
        << std::setw(10) << k.cost.held << std::setw(14) << milliseconds(k.cost.nanoseconds)
        << "\n";
  }
  out << "reading the packages (shared by every kind): "
      << milliseconds(report.readingNanoseconds) << "\n";
}

// ---- JSON ----

ordered_json pathsToJson(const std::vector<std::string>& paths) {
  // Starting from array() makes an empty list print as [], since a default-constructed value would
  // print as null.
  ordered_json list = ordered_json::array();
  for (const std::string& path : paths) list.push_back(jsonText(path));
  return list;
}

ordered_json corpusToJson(const CorpusCoverage& c) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
  // ordered_json keeps the keys in the order written here.
  return {{"packages", c.packages},
          {"matched", c.matched},
          {"errors", c.errors},
          {"incomplete", c.incomplete},
          {"elapsedSeconds", c.elapsedSeconds}};
}

ordered_json idsToJson(const std::vector<const RecordCoverage*>& records) {
  ordered_json ids = ordered_json::array();
  for (const RecordCoverage* r : records) ids.push_back(r->id);
  return ids;
}

ordered_json reportToJson(const CoverageReport& report) {
  ordered_json records = ordered_json::array();
  for (const RecordCoverage& r : report.records) {
    ordered_json kinds = ordered_json::array();
    // One name per rule, as in r.types, so a kind can appear more than once for a record.
    for (const int32_t type : r.types) kinds.push_back(kindName(type));
    records.push_back({{"recordId", r.id},
                       {"position", r.position},
                       {"name", jsonText(r.name)},
                       {"category", r.category},
                       {"kinds", std::move(kinds)},
                       {"hits", r.hits},
                       {"packages", pathsToJson(r.packages)},
                       {"cleanHits", r.cleanHits},
                       {"cleanPackages", pathsToJson(r.cleanPackages)}});
  }
  ordered_json kinds = ordered_json::array();
  for (const KindCoverage& k : report.kinds) {
    kinds.push_back({{"kind", k.kind},
                     {"records", k.records},
                     {"hits", k.hits},
                     {"cleanHits", k.cleanHits},
                     {"rulesTested", k.cost.tested},
                     {"rulesHeld", k.cost.held},
                     {"seconds", secondsOf(k.cost.nanoseconds)}});
  }
  // The clean key is present in every report and is null without a clean corpus; falsePositives is
  // then an empty array and each cleanHits is 0.
  ordered_json coverage{
      {"database", jsonText(report.database)},
      {"corpus", corpusToJson(report.corpus)},
      {"clean", report.clean ? corpusToJson(*report.clean) : ordered_json(nullptr)},
      {"records", std::move(records)},
      {"neverMatched", idsToJson(neverMatched(report))},
      {"falsePositives", idsToJson(falsePositives(report))},
      {"kinds", std::move(kinds)},
      {"readingSeconds", secondsOf(report.readingNanoseconds)}};
  // These three keys exist only in the report of an interrupted run, so a reader has to test for
  // them before use.
  if (!report.interruptedBy.empty()) {
    coverage["interrupted"] = true;
    coverage["signal"] = report.interruptedBy;
    coverage["packagesNotScanned"] = report.notScanned;
  }
  return {{"schema", kJsonSchema}, {"coverage", std::move(coverage)}};
}

// ---- HTML ----

// A text of the report (a path, a record's name: any bytes) as HTML text or attribute value.
std::string html(std::string_view text) {
  std::string out;
  // One pass over the characters, so the ampersand of an entity just written is not escaped again:
  // a<b&c becomes a&lt;b&amp;c. Markup must be added outside this function, or it would come out
  // as visible text.
  for (const char c : printable(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One row of a chart; both counts are drawn to the same scale.
struct Bar {
  std::string label;
  size_t hits = 0;
  size_t cleanHits = 0;
};

// The most bars a chart draws: the records with the most hits, so that a database of a
// million records still gives a page a browser shows. The table lists every record.
constexpr size_t kMostBars = 60;
// SVG user units, pixels at normal zoom. Labels take the first 280, and the longest bar of a chart
// ends at 280 + 420 = 700.
constexpr int kBarHeight = 18;
constexpr int kLabelWidth = 280;
constexpr int kPlotWidth = 420;

// A horizontal bar chart as inline SVG: per bar, the corpus hits and beside them the clean ones.
std::string barChart(const std::vector<Bar>& bars, const std::string& title) {
  // Starting at 1 keeps the division in width defined when there are no bars or all counts are
  // zero.
  size_t most = 1;
  for (const Bar& b : bars) most = std::max({most, b.hits, b.cleanHits});
  // A row holds two bars of 18, a gap of 2 between them and 4 below: 42 in all. Sixty bars make a
  // chart 60 * 42 + 10 = 2530 high.
  const int rowHeight = 2 * kBarHeight + 6;
  const int height = static_cast<int>(bars.size()) * rowHeight + 10;
  std::ostringstream svg;
  // The 60 beyond the plot leaves room for the count written to the right of the longest bar.
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\""
      << kLabelWidth + kPlotWidth + 60 << "\" height=\"" << height << "\"><title>" << html(title)
      << "</title>\n";
  int y = 5;
  for (const Bar& b : bars) {
    // Scales a count to the plot and truncates: with most at 4, a count of 3 gives 315 of 420. A
    // count tiny beside the largest can come out as width 0, which is why the number is printed
    // next to its bar.
    const auto width = [most](size_t n) {
      return static_cast<int>(static_cast<double>(n) / static_cast<double>(most) * kPlotWidth);
    };
    // An SVG text's y is its baseline, not its top, so the label sits level with the bottom of the
    // upper bar.
    svg << "<text x=\"0\" y=\"" << y + kBarHeight << "\" class=\"label\">" << html(b.label)
        << "</text>\n";
    svg << "<rect class=\"hits\" x=\"" << kLabelWidth << "\" y=\"" << y << "\" width=\""
        << width(b.hits) << "\" height=\"" << kBarHeight << "\"/><text x=\""
        << kLabelWidth + width(b.hits) + 4 << "\" y=\"" << y + kBarHeight - 4 << "\">" << b.hits
        << "</text>\n";
    const int cleanY = y + kBarHeight + 2;
    svg << "<rect class=\"clean\" x=\"" << kLabelWidth << "\" y=\"" << cleanY << "\" width=\""
        << width(b.cleanHits) << "\" height=\"" << kBarHeight << "\"/><text x=\""
        << kLabelWidth + width(b.cleanHits) + 4 << "\" y=\"" << cleanY + kBarHeight - 4 << "\">"
        << b.cleanHits << "</text>\n";
    y += rowHeight;
  }
  svg << "</svg>\n";
  return svg.str();
}

// Ranks pointers, so the rows with their path lists are not copied and the report keeps database
// order.
std::vector<Bar> recordBars(const CoverageReport& report) {
  std::vector<const RecordCoverage*> ranked;
  for (const RecordCoverage& r : report.records) ranked.push_back(&r);
  // Ranked by the hits of both corpora together: 2 hits and 5 clean ones come before 6 hits and
  // none. The stable sort leaves ties in database order, so equal input gives the same chart.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RecordCoverage* a,
                                                    const RecordCoverage* b) {
    return a->hits + a->cleanHits > b->hits + b->cleanHits;
  });
  // The cut has to follow the sort, otherwise it would keep the first records of the database
  // instead of those with the most hits.
  if (ranked.size() > kMostBars) ranked.resize(kMostBars);
  std::vector<Bar> bars;
  for (const RecordCoverage* r : ranked) bars.push_back({recordLabel(*r), r->hits, r->cleanHits});
  return bars;
}

// The class names are the contract with the code that writes the markup: n, never and fp in the
// tables, hits and clean in barChart, key in printHtml. Renaming one here alone silently drops its
// styling.
constexpr const char* kPageStyle =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left;vertical-align:top}"
    "td.n{text-align:right}"
    "tr.never td{color:#888}"
    "tr.fp td{background:#fde8e8}"
    "svg text{font-size:12px}"
    "rect.hits{fill:#3a7bd5}"
    "rect.clean{fill:#d53a3a}"
    ".key span{display:inline-block;width:1em;height:1em;margin:0 .3em 0 1em}";

void htmlRecords(const CoverageReport& report, std::ostream& out) {
  out << "<h2>Records</h2>\n<table>\n<tr><th>record</th><th>name</th><th>hits</th>"
         "<th>clean hits</th><th>packages</th></tr>\n";
  for (const RecordCoverage& r : report.records) {
    const bool never = r.hits == 0 && r.cleanHits == 0;
    // A row gets at most one class: never requires zero clean hits and fp requires some.
    out << "<tr" << (never ? " class=\"never\"" : r.cleanHits > 0 ? " class=\"fp\"" : "")
        << "><td>" << r.id << "</td><td>" << html(r.name) << "</td><td class=\"n\">" << r.hits
        << "</td><td class=\"n\">" << (report.clean ? std::to_string(r.cleanHits) : "-")
        << "</td><td>";
    if (never) {
      out << "never matched";
    } else {
      // The joined paths are escaped as a whole, while the line break is written outside html() so
      // that it stays markup.
      out << html(joined(r.packages, r.hits));
      if (r.cleanHits > 0) out << "<br/>clean: " << html(joined(r.cleanPackages, r.cleanHits));
    }
    out << "</td></tr>\n";
  }
  out << "</table>\n";
}

void htmlKinds(const CoverageReport& report, std::ostream& out) {
  out << "<h2>Kinds</h2>\n<table>\n<tr><th>kind</th><th>records</th><th>hits</th>"
         "<th>clean hits</th><th>rules tested</th><th>held</th><th>time</th></tr>\n";
  for (const KindCoverage& k : report.kinds) {
    out << "<tr><td>" << html(k.kind) << "</td><td class=\"n\">" << k.records
        << "</td><td class=\"n\">" << k.hits << "</td><td class=\"n\">" << k.cleanHits
        << "</td><td class=\"n\">" << k.cost.tested << "</td><td class=\"n\">" << k.cost.held
        << "</td><td class=\"n\">" << milliseconds(k.cost.nanoseconds) << "</td></tr>\n";
  }
  out << "</table>\n<p>Reading the packages, shared by every kind: "
      << milliseconds(report.readingNanoseconds) << ".</p>\n";
  std::vector<Bar> bars;
  // No cap on the bars is needed, since the kinds are bounded by the range of feature types and
  // not by the size of the database.
  for (const KindCoverage& k : report.kinds) bars.push_back({k.kind, k.hits, k.cleanHits});
  out << barChart(bars, "hits per kind");
}

void printHtml(const CoverageReport& report, std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
         "<title>amscan rules coverage: "
      << html(report.database) << "</title>\n<style>" << kPageStyle << "</style></head><body>\n";
  out << "<h1>Coverage of " << html(report.database) << "</h1>\n<p>corpus: "
      << html(corpusLine(report.corpus)) << "</p>\n";
  if (report.clean) out << "<p>clean corpus: " << html(corpusLine(*report.clean)) << "</p>\n";
  if (!report.interruptedBy.empty()) {
    out << "<p>interrupted by " << report.interruptedBy << ": " << report.notScanned
        << " packages not scanned</p>\n";
  }
  const std::vector<const RecordCoverage*> never = neverMatched(report);
  const std::vector<const RecordCoverage*> fired = falsePositives(report);
  out << "<p>never matched: " << plural(never.size(), "record", "records");
  for (const RecordCoverage* r : never) out << (r == never.front() ? ": " : ", ") << html(recordLabel(*r));
  out << "</p>\n<p>false positives: " << plural(fired.size(), "record", "records");
  for (const RecordCoverage* r : fired) out << (r == fired.front() ? ": " : ", ") << html(recordLabel(*r));
  // The two key colours repeat those of rect.hits and rect.clean in kPageStyle; change them
  // together or the key no longer fits the bars.
  out << "</p>\n<h2>Hits per record</h2>\n<p class=\"key\"><span style=\"background:#3a7bd5\">"
         "</span>corpus<span style=\"background:#d53a3a\"></span>clean corpus</p>\n";
  // The note appears only when recordBars dropped something: 61 records show it, exactly 60 do
  // not.
  if (report.records.size() > kMostBars) {
    out << "<p>The " << kMostBars << " records with the most hits.</p>\n";
  }
  out << barChart(recordBars(report), "hits per record");
  htmlRecords(report, out);
  htmlKinds(report, out);
  out << "</body></html>\n";
}

// ---- The command ----

// Each package of `scan` that could not be scanned, on standard error.
void reportErrors(const CorpusScan& scan) {
  for (const Outcome* o : scannedPackages(scan.outcomes)) {
    if (!o->error.empty()) {
      std::cerr << "amscan: " << printable(o->path) << ": " << printable(o->error) << "\n";
    }
  }
}

// Fills the scanner from one of two sources: a rule file, when named, replaces the database, and
// initialize() is then not called. On false, runCoverage ends with kExitError before any package
// is scanned.
bool loadRecords(const CoverageOptions& options, Scanner& scanner) {
  if (!options.rulesFile.empty()) {
    return useRuleFile(options.rulesFile, options.strictRules, scanner);
  }
  const DbLoadResult loaded = scanner.initialize();
  if (!loaded.ok()) {
    std::cerr << "amscan: " << describeLoadFailure(options.databasePath, loaded) << "\n";
  }
  return loaded.ok();
}

// The report written to standard output or to options.outputPath; false after saying why not.
bool writeReport(const CoverageOptions& options, const CoverageReport& report) {
  if (options.outputPath.empty()) {
    printCoverage(report, options.format, std::cout);
    return true;
  }
  // Truncates a file that already exists, so the earlier report is gone even if writing the new
  // one fails.
  std::ofstream file(options.outputPath, std::ios::binary | std::ios::trunc);
  if (file) printCoverage(report, options.format, file);
  // Closing comes before the check because buffered output is flushed here, and a full disk may
  // show up only now. A file that never opened also fails this check, so one message serves both
  // cases.
  file.close();
  if (!file) {
    std::cerr << "amscan: cannot write " << options.outputPath << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  return true;
}

}  // namespace

// Works from the given scans alone and leaves report.database empty for the caller to set.
CoverageReport coverageOf(const std::vector<MalwareRecord>& records, const CorpusScan& corpus,
                          const CorpusScan* clean, size_t examples) {
  CoverageReport report;
  report.records = recordsOf(records);
  // Zeroed here because addCorpus only adds to it.
  KindCosts costs{};
  addCorpus(corpus, false, examples, report, report.corpus, costs);
  if (clean != nullptr) {
    // Whether clean holds a value is what the printers test, so it is set even if the clean scan
    // saw no package.
    report.clean.emplace();
    addCorpus(*clean, true, examples, report, *report.clean, costs);
  }
  // Has to come after both corpora are added, since the rows' hits and the costs are final only
  // now.
  report.kinds = kindsOf(report.records, costs);
  return report;
}

// The pointers are valid while the report lives and its records vector is not changed.
std::vector<const RecordCoverage*> neverMatched(const CoverageReport& report) {
  std::vector<const RecordCoverage*> out;
  for (const RecordCoverage& r : report.records) {
    // A record that matched only clean packages is not listed here; it is a false positive
    // instead.
    if (r.hits == 0 && r.cleanHits == 0) out.push_back(&r);
  }
  return out;
}

std::vector<const RecordCoverage*> falsePositives(const CoverageReport& report) {
  std::vector<const RecordCoverage*> out;
  for (const RecordCoverage& r : report.records) {
    if (r.cleanHits > 0) out.push_back(&r);
  }
  return out;
}

// The JSON object gets its line end here, while the text and HTML printers write their own.
void printCoverage(const CoverageReport& report, CoverageFormat format, std::ostream& out) {
  switch (format) {
    case CoverageFormat::kText:
      printText(report, out);
      return;
    case CoverageFormat::kJson:
      out << jsonLine(reportToJson(report)) << "\n";
      return;
    case CoverageFormat::kHtml:
      printHtml(report, out);
      return;
  }
}

int runCoverage(const CoverageOptions& options) {
  // The two tests are equal when both options are given and when neither is, so exactly one must
  // be set.
  if (options.databasePath.empty() == options.rulesFile.empty()) {
    std::cerr << "amscan: rules coverage takes --db DB or --rules RULES (see amscan help rules "
                 "coverage)\n";
    return kExitError;
  }
  if (options.scan.paths.empty()) {
    std::cerr << "amscan: rules coverage: name the corpus: packages, bundles, directories\n";
    return kExitError;
  }
  // A stop while the database loads or the corpus is walked ends with the report too.
  catchStopSignals();
  // Freed at the exit only: a worker a stop left behind may still read it.
  static Scanner* kept = nullptr;
  kept = new Scanner(options.databasePath, options.scan.scanOptions);
  if (!loadRecords(options, *kept)) return kExitError;
  const CorpusScan corpus =
      scanCorpus(options.scan, *kept, collectPackages(options.scan.paths, options.scan.walk));
  std::optional<CorpusScan> clean;
  // A stop during the first scan skips the clean one; the report is still built from what was
  // scanned.
  if (!options.clean.empty() && corpus.signal == 0) {
    // Same settings and same scanner as for the main corpus, only the packages differ, so the
    // costs of both can be added up.
    clean = scanCorpus(options.scan, *kept, collectPackages(options.clean, options.scan.walk));
  }
  reportErrors(corpus);
  if (clean) reportErrors(*clean);
  CoverageReport report = coverageOf(kept->database().records, corpus, clean ? &*clean : nullptr,
                                     options.examples);
  report.database = options.rulesFile.empty() ? options.databasePath : options.rulesFile;
  // The empty counts make the report show a clean corpus of 0 packages, rather than read as if
  // none had been asked for.
  if (!clean && !options.clean.empty()) report.clean.emplace();  // stopped before it
  // The report is written before any exit status is weighed, so a run that was stopped or had
  // package errors still delivers it.
  if (!writeReport(options, report)) return kExitError;
  // A failure to finish standard output decides the status ahead of a signal, package errors and
  // false positives.
  const int output = finishStandardOutput();
  if (output != kExitClean) return output;
  // With a signal in the first scan the clean one never ran, so at most one of the two is set.
  // SIGINT, 2 on Linux, gives 128 + 2 = 130.
  const int signal = corpus.signal != 0 ? corpus.signal : clean ? clean->signal : 0;
  if (signal != 0) return kExitSignalBase + signal;
  // Errors of both corpora outrank false positives: one unreadable package and three records fired
  // on clean ones end in kExitError.
  const size_t errors = report.corpus.errors + (report.clean ? report.clean->errors : 0);
  if (errors > 0) return kExitError;
  // Matches on the main corpus do not affect the status; only hits on the clean one give
  // kExitDetected.
  return falsePositives(report).empty() ? kExitClean : kExitDetected;
}

}  // namespace kiln
