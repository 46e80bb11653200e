// `amscan rules coverage` and the options `rules test` shares with scan, run as processes on the
// demo packages.
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::linesOf;
using fixtures::TempDir;

// Two records that fire on the corpus, one that fires on the clean package too (the demo
// packages all carry classes under com.vaultkit.demo.), one that never matches.
constexpr const char* kCoverageRules = R"({"dataVersion": 4, "records": [
  {"id": 31, "category": 3, "name": "Flash.Payload",
   "features": [{"kind": "ClassPrefix", "text": "com.adnet.payload."}]},
  {"id": 32, "category": 2, "name": "Wallpaper.Old",
   "features": [{"kind": "PackageName", "text": "com.vaultkit.demo.wallpaper"},
                {"kind": "ApkVersion", "text": "1-9"}]},
  {"id": 33, "category": 7, "name": "Too.Broad<i>",
   "features": [{"kind": "ClassPrefix", "text": "com.vaultkit.demo."}]},
  {"id": 34, "category": 3, "name": "Never.Matches",
   "features": [{"kind": "ConstantString", "text": "no such string anywhere"}]}]})";

class CoverageTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(fixtures::writeDemoWorld(*dir_, AMSCAN_DEMO_WRITER, AMSCAN_SOURCE_ROOT, ""), "");
    const std::string packages = dir_->file("packages");
    const CommandResult copied = fixtures::runCommand(
        "mkdir -p " + file("corpus/sub") + " " + file("clean") + " && cp " + packages +
        "/flashlight.apk " + file("corpus") + " && cp " + packages + "/wallpaper.apk " +
        file("corpus/sub") + " && cp " + packages + "/notes.apk " + file("clean"));
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    ASSERT_TRUE(fixtures::writeFile(file("coverage.json"), kCoverageRules));
    const CommandResult created =
        amscan("db create " + file("coverage.amf") + " " + file("coverage.json"));
    ASSERT_EQ(created.exitCode, 0) << created.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Standard output only.
  static CommandResult amscan(const std::string& args) {
    return fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " " + args + " 2>/dev/null; }");
  }
  static CommandResult amscanAll(const std::string& args) {
    return fixtures::runCommand(std::string(AMSCAN_TOOL) + " " + args + " 2>&1");
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string package(const std::string& name) {
    return dir_->file("packages") + "/" + name;
  }
  static nlohmann::json coverageJson(const std::string& args, int expectedStatus) {
    const CommandResult run = amscan("rules coverage --json " + args);
    EXPECT_EQ(run.exitCode, expectedStatus) << run.output;
    const std::vector<std::string> lines = linesOf(run.output);
    EXPECT_EQ(lines.size(), 1u) << run.output;
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0])["coverage"];
  }

  static TempDir* dir_;
};

TempDir* CoverageTool::dir_ = nullptr;

const nlohmann::json* kindOf(const nlohmann::json& coverage, const std::string& kind) {
  for (const nlohmann::json& k : coverage["kinds"]) {
    if (k["kind"] == kind) return &k;
  }
  return nullptr;
}

// The planted false positive and the record that never matches are named; every record that
// matches counts, not only the one a verdict reports (flashlight.apk reports 31 over 33).
TEST_F(CoverageTool, ReportsTheFalsePositiveAndTheRecordThatNeverMatched) {
  const nlohmann::json c = coverageJson(
      "--db " + file("coverage.amf") + " -j 2 " + file("corpus") + " --clean " + file("clean"), 1);
  EXPECT_EQ(c["neverMatched"], nlohmann::json::array({34}));
  EXPECT_EQ(c["falsePositives"], nlohmann::json::array({33}));
  EXPECT_EQ(c["corpus"]["packages"], 2);
  EXPECT_EQ(c["corpus"]["errors"], 0);
  EXPECT_EQ(c["clean"]["packages"], 1);
  ASSERT_EQ(c["records"].size(), 4u);
  EXPECT_EQ(c["records"][0]["hits"], 1);
  EXPECT_EQ(c["records"][0]["packages"],
            nlohmann::json::array({file("corpus") + "/flashlight.apk"}));
  EXPECT_EQ(c["records"][1]["hits"], 1);
  EXPECT_EQ(c["records"][1]["kinds"], nlohmann::json::array({"PackageName", "ApkVersion"}));
  EXPECT_EQ(c["records"][2]["hits"], 2);
  EXPECT_EQ(c["records"][2]["cleanHits"], 1);
  EXPECT_EQ(c["records"][2]["cleanPackages"],
            nlohmann::json::array({file("clean") + "/notes.apk"}));
  EXPECT_EQ(c["records"][3]["hits"], 0);

  // Only the candidates the index names are tested: both prefix records on flashlight.apk, the
  // broad one on each other package; the package name only on wallpaper.apk; the constant
  // string nowhere, as no package holds it.
  const nlohmann::json* prefix = kindOf(c, "ClassPrefix");
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ((*prefix)["records"], 2);
  EXPECT_EQ((*prefix)["hits"], 3);
  EXPECT_EQ((*prefix)["cleanHits"], 1);
  EXPECT_EQ((*prefix)["rulesTested"], 4);
  EXPECT_EQ((*prefix)["rulesHeld"], 4);
  EXPECT_GE((*prefix)["seconds"].get<double>(), 0.0);
  const nlohmann::json* name = kindOf(c, "PackageName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ((*name)["rulesTested"], 1);
  const nlohmann::json* constant = kindOf(c, "ConstantString");
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ((*constant)["records"], 1);
  EXPECT_EQ((*constant)["rulesTested"], 0);
  EXPECT_EQ(kindOf(c, "ZipEntry"), nullptr);  // no record uses it
}

TEST_F(CoverageTool, TextNamesTheNeverMatchedAndTheFalsePositives) {
  const CommandResult run = amscan("rules coverage --rules " + file("coverage.json") + " " +
                                   file("corpus") + " --clean " + file("clean"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("never matched: 1 record: 34 Never.Matches\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("false positives: 1 record: 33 Too.Broad<i> (1 clean package)\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Never.Matches: never matched\n"), std::string::npos) << run.output;
}

// Without a clean corpus nothing is a false positive; a package that cannot be scanned is named
// on standard error and makes the status 2, the report is still written.
TEST_F(CoverageTool, WithoutACleanCorpusAndWithAPackageThatCannotBeRead) {
  const nlohmann::json c = coverageJson("--db " + file("coverage.amf") + " " + file("corpus"), 0);
  EXPECT_TRUE(c["clean"].is_null());
  EXPECT_EQ(c["falsePositives"], nlohmann::json::array());
  ASSERT_EQ(fixtures::runCommand("mkdir -p " + file("broken")).exitCode, 0);
  ASSERT_TRUE(fixtures::writeFile(file("broken/cut.apk"), "PK\x03\x04 not a whole archive"));
  const CommandResult run = amscanAll("rules coverage --no-progress --db " + file("coverage.amf") +
                                      " " + file("broken") + " " + file("corpus"));
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("amscan: " + file("broken/cut.apk") + ": "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("corpus: 3 packages, 2 matched, 1 error"), std::string::npos)
      << run.output;
}

// One file, nothing fetched: no script, no link or source elsewhere; both charts inline; the
// texts of the database escaped.
TEST_F(CoverageTool, HtmlIsOneSelfContainedPage) {
  const CommandResult run =
      amscan("rules coverage --html -o " + file("coverage.html") + " --db " + file("coverage.amf") +
             " " + file("corpus") + " --clean " + file("clean"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.output, "");
  const std::string page = fixtures::readFile(file("coverage.html"));
  ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* outside : {"<script", "src=", "href=", "url(", "@import", "<link"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  size_t charts = 0;
  for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) {
    ++charts;
  }
  EXPECT_EQ(charts, 2u);
  EXPECT_NE(page.find("Too.Broad&lt;i&gt;"), std::string::npos);
  EXPECT_EQ(page.find("Too.Broad<i>"), std::string::npos);
  // Well-formed as XML too, the inline SVG included.
  const CommandResult wellFormed =
      fixtures::runCommand("xmllint --noout " + file("coverage.html") + " 2>&1");
  EXPECT_EQ(wellFormed.exitCode, 0) << wellFormed.output;
  EXPECT_EQ(wellFormed.output, "");
}

TEST_F(CoverageTool, NeedsOneSourceOfRecordsAndACorpus) {
  EXPECT_EQ(amscan("rules coverage " + file("corpus")).exitCode, 2);
  EXPECT_EQ(amscan("rules coverage --db " + file("coverage.amf")).exitCode, 2);
  EXPECT_EQ(amscan("rules coverage --db " + file("missing.amf") + " " + file("corpus")).exitCode,
            2);
}

// rules test reads a list of paths (NUL-separated with -0) and takes -j, --detected-only and -q
// as scan does; -q keeps the records that matched nothing, which is what the command is for.
TEST_F(CoverageTool, RulesTestTakesTheListAndTheOutputOptionsOfScan) {
  const std::string list = package("flashlight.apk") + std::string(1, '\0') + package("notes.apk") +
                           std::string(1, '\0');
  ASSERT_TRUE(fixtures::writeFile(file("list0"), list));
  const std::string rules = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json";
  const std::vector<std::string> unmatched = {
      "record 1002 Android.Riskware.WallpaperUploader matched no package: PackageName (feature "
      "1) held in none, ApkVersion (feature 2) held in 1",
      "record 1003 Android.Spy.SmsForward.B matched no package: ConstantString (feature 1) held "
      "in none, ClassSuffix (feature 2) held in none"};
  const CommandResult detected = amscan(
      "rules test --detected-only --no-summary -j 2 -0 "
      "--files-from " +
      file("list0") + " " + rules);
  EXPECT_EQ(detected.exitCode, 1) << detected.output;
  const std::vector<std::string> lines = linesOf(detected.output);
  ASSERT_GE(lines.size(), 3u) << detected.output;
  EXPECT_EQ(lines[0].rfind(package("flashlight.apk") + ": DETECTED Android.Trojan.AdPayload.A", 0),
            0u)
      << detected.output;
  EXPECT_EQ(detected.output.find(package("notes.apk")), std::string::npos) << detected.output;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), unmatched);

  const CommandResult quiet =
      amscan("rules test -q -0 --files-from " + file("list0") + " " + rules);
  EXPECT_EQ(quiet.exitCode, 1) << quiet.output;
  EXPECT_EQ(linesOf(quiet.output), unmatched);
}

// ---- docs/output.md against the tool ----

using FieldSets = std::map<std::string, std::set<std::string>>;

// The fields each `json-fields: NAME` table of docs/output.md names: every `quoted` path in the
// first column of its rows.
FieldSets documentedFields(const std::string& doc) {
  FieldSets fields;
  const std::regex begin("<!-- json-fields: ([a-z]+) -->");
  const std::regex quoted("`([^`]+)`");
  std::istringstream in(doc);
  std::string table;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, begin)) {
      table = m[1];
      fields[table];
    } else if (line.find("<!-- end json-fields -->") != std::string::npos) {
      table.clear();
    } else if (!table.empty() && line.rfind("| `", 0) == 0) {
      const std::string first = line.substr(1, line.find('|', 1) - 1);
      for (std::sregex_iterator it(first.begin(), first.end(), quoted), none; it != none; ++it) {
        fields[table].insert((*it)[1]);
      }
    }
  }
  return fields;
}

// A note ({"code", "text", "entry"?}) is one value, documented once for all.
bool isNote(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("code") || !value.contains("text")) return false;
  for (const auto& item : value.items()) {
    if (item.key() != "code" && item.key() != "text" && item.key() != "entry") return false;
  }
  return true;
}

// The paths of `value`'s fields, as the tables write them.
void flatten(const nlohmann::json& value, const std::string& path, std::set<std::string>& out) {
  if (value.is_object() && !isNote(value)) {
    for (const auto& item : value.items()) {
      flatten(item.value(), path.empty() ? item.key() : path + "." + item.key(), out);
    }
  } else if (value.is_array() && !value.empty() && value[0].is_object() && !isNote(value[0])) {
    for (const nlohmann::json& item : value) flatten(item, path + "[]", out);
  } else {
    out.insert(value.is_array() ? path + "[]" : path);
  }
}

std::string tableOf(const nlohmann::json& line) {
  for (const char* key : {"summary", "unmatched", "coverage", "error"}) {
    if (line.contains(key)) return key;
  }
  return "package";
}

// An array seen empty stands for the fields of its items.
bool covers(const std::set<std::string>& paths, const std::string& field) {
  if (paths.count(field) != 0) return true;
  for (const std::string& p : paths) {
    if (p.size() > 2 && p.compare(p.size() - 2, 2, "[]") == 0 && field.rfind(p + ".", 0) == 0) {
      return true;
    }
  }
  return false;
}

// Every field the tool writes in scan --json (packages, a warning, a DEX image not read, bundles,
// errors, the explanation, the summary), rules test --json and rules coverage --json is in
// docs/output.md, and every field the document lists is written.
TEST_F(CoverageTool, OutputDocumentListsEveryJsonFieldTheToolWrites) {
  ASSERT_EQ(fixtures::writeDemoWorld(*dir_, AMSCAN_DEMO_WRITER, AMSCAN_SOURCE_ROOT, AMSCAN_TOOL),
            "");
  const std::string odd = file("doc/odd.apk");
  ASSERT_EQ(fixtures::runCommand("mkdir -p " + file("doc")).exitCode, 0);
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("AndroidManifest.xml", std::string_view("not binary XML"))
                  .addStored("classes.dex", std::string_view("not a DEX image"))
                  .writeFile(odd));
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("splits/base.apk", fixtures::readBytes(package("flashlight.apk")))
                  .writeFile(file("doc/good.apks")));
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("splits/base.apk", std::string_view("not an archive"))
                  .writeFile(file("doc/bad.apks")));
  ASSERT_TRUE(fixtures::writeFile(file("doc/cut.apk"), "PK\x03\x04 cut short"));
  std::string output = amscan("scan --json --explain --db " + file("demo.amf") + " " +
                              file("packages") + " " + file("doc"))
                           .output;
  output += amscan("rules test --json " + std::string(AMSCAN_SOURCE_ROOT) +
                   "/samples/demo-rules.json " + package("notes.apk"))
                .output;
  output += amscan("rules coverage --json --db " + file("coverage.amf") + " " + file("corpus") +
                   " --clean " + file("clean"))
                .output;
  FieldSets written;
  for (const std::string& line : linesOf(output)) {
    const nlohmann::json parsed = nlohmann::json::parse(line);
    flatten(parsed, "", written[tableOf(parsed)]);
  }
  const FieldSets documented =
      documentedFields(fixtures::readFile(std::string(AMSCAN_SOURCE_ROOT) + "/docs/output.md"));
  ASSERT_EQ(documented.size(), 5u);
  for (const auto& [table, fields] : documented) {
    SCOPED_TRACE(table);
    ASSERT_EQ(written.count(table), 1u) << output;
    for (const std::string& field : fields) {
      EXPECT_TRUE(covers(written.at(table), field)) << field << " is documented, not written";
    }
    for (const std::string& field : written.at(table)) {
      EXPECT_TRUE(fields.count(field) != 0 ||
                  std::any_of(fields.begin(), fields.end(),
                              [&](const std::string& f) { return f.rfind(field + ".", 0) == 0; }))
          << field << " is written, not documented";
    }
  }
}

// Each package that cannot be scanned carries the stable code of why, beside its text.
TEST_F(CoverageTool, ErrorObjectsCarryAStableCode) {
  ASSERT_EQ(
      fixtures::runCommand("mkdir -p " + file("errors") + " && mkfifo " + file("errors/fifo.apk"))
          .exitCode,
      0);
  ASSERT_TRUE(fixtures::writeFile(file("errors/cut.apk"), "PK\x03\x04 cut short"));
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("a.apk", std::string_view("not an archive"))
                  .addStored("b.apk", std::string_view("not an archive"))
                  .writeFile(file("errors/inner.apks")));
  ASSERT_TRUE(fixtures::writeFile(file("errors/none.apks"), "not a zip archive"));
  struct Case {
    std::string path;
    const char* code;
  };
  for (const Case& c :
       {Case{file("errors/missing.apk"), "cannot-open"},
        Case{file("errors/fifo.apk"), "not-a-regular-file"},
        Case{file("errors/cut.apk"), "not-an-apk"}, Case{file("errors/inner.apks"), "not-an-apk"},
        Case{file("errors/none.apks"), "bundle-unreadable"}}) {
    SCOPED_TRACE(c.path);
    const CommandResult run =
        amscan("scan --json --no-summary --db " + file("coverage.amf") + " " + c.path);
    EXPECT_EQ(run.exitCode, 2);
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json last = nlohmann::json::parse(lines.back());
    EXPECT_EQ(last["path"], c.path);
    EXPECT_FALSE(last.value("error", "").empty());
    EXPECT_EQ(last["code"], c.code) << last.dump();
  }
}

}  // namespace
}  // namespace kiln
