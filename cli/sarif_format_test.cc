/*
 * Checks the SARIF output in two steps: first the conversion of a path to a URI reference on its
 * own, then a whole scan. The second test feeds hand-built outcomes to one formatter in the order
 * a scan publishes them, a bundle's inner packages before the bundle, and ends with summary(). It
 * compares the complete text with a log built from small JSON helpers, so wording, key order and
 * array order all count.
 */
#include "cli/sarif_format.h"

#include "cli/output_text.h"
#include "engine/analysis_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace kiln {
namespace {

// The id, name and texts end up in the rule and the message, and apkSize becomes the byteLength of
// the result's region. The report keeps its defaults.
Outcome detection(const std::string& path, int32_t id, const std::string& name) {
  Outcome o;
  o.path = path;
  o.result.virusId = id;
  o.result.category = 3;
  o.result.text5 = name;
  o.result.text6 = "Loads a payload";
  o.result.text8 = "trojan";
  o.result.text10 = "uninstall";
  o.result.apkKey.apkSize = 1234;
  o.detected = true;
  o.complete = true;
  return o;
}

TEST(SarifFormatTest, PathsBecomeUriReferencesWithEveryOtherBytePercentEncoded) {
  struct Case {
    const char* path;
    const char* uri;
  };
  // A colon stays in an absolute path but becomes %3A in a relative one, where "c:" would read as
  // a URI scheme. The percent sign is itself encoded as %25, so a literal "%FF" in a name cannot
  // be confused with the byte 0xff.
  for (const Case& c :
       {Case{"/data/app one.apk", "file:///data/app%20one.apk"},
        Case{"dir/b.apks!base.apk", "dir/b.apks!base.apk"}, Case{"c:x.apk", "c%3Ax.apk"},
        Case{"/a:b@c~d", "file:///a:b@c~d"}, Case{"x\xff%.apk", "x%FF%25.apk"}, Case{"-", "-"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sarifUri(c.path), c.uri);
  }
}

// One log: the rules of the records that fired sorted by id, a result per detection (an inner
// package's, not its bundle's), notifications for the package not scanned, the warning, the
// incomplete analysis and the stop; a text that is not UTF-8 escaped.
TEST(SarifFormatTest, ScanBecomesOneLogWrittenAtTheSummary) {
  SarifFormatter format;
  std::ostringstream out;
  std::ostringstream err;
  // The higher id comes first on purpose: rules are sorted by id while results keep the order of
  // arrival, so this first result must point at ruleIndex 1.
  Outcome first = detection("/data/app one.apk", 1002, "Bad\xff");
  Outcome inner = detection("b.apks!base.apk", 1001, "Trojan.A");
  Outcome broken;
  broken.path = "b.apks!split.apk";
  broken.error = "not an APK";
  // The copy is a detection too, as a scanned bundle takes its worst inner result. It must add no
  // result, and its inner list must not be reported again, since both inner packages are passed on
  // their own.
  Outcome bundle = inner;
  bundle.path = "b.apks";
  bundle.isBundle = true;
  bundle.inner = {inner, broken};
  Outcome partial;
  partial.path = "partial.apk";
  partial.warning = "manifest unreadable";
  const std::vector<MalwareRecord> records;
  for (const Outcome* o : {&first, &inner, &broken, &bundle, &partial}) {
    format.warning(*o, err);
    format.outcome(*o, records, out);
  }
  EXPECT_EQ(out.str(), "");
  ScanSummary summary;
  // The three detections are first, inner and the bundle, so the count is one above the two
  // results expected below.
  summary.counts = {5, 3, 1, 1};
  summary.elapsedSeconds = 0.5;
  summary.interruptedBy = "SIGTERM";
  summary.notScanned = 2;
  format.summary(summary, out);
  EXPECT_EQ(err.str(), "");

  const auto location = [](const char* uri) {
    return nlohmann::ordered_json::array(
        {{{"physicalLocation", {{"artifactLocation", {{"uri", uri}}}}}}});
  };
  const auto rule = [](const char* id, const char* name) {
    return nlohmann::ordered_json{{"id", id},
                                  {"name", name},
                                  {"shortDescription", {{"text", "Loads a payload"}}},
                                  {"help", {{"text", "label: trojan; advice: uninstall"}}},
                                  {"properties",
                                   {{"category", 3},
                                    {"categoryName", "category 3 (ranked first)"},
                                    {"label", "trojan"},
                                    {"advice", "uninstall"}}}};
  };
  // The index is the rule's position in the sorted rules array. It is listed after the locations
  // because ordered_json keeps insertion order.
  const auto result = [&location](const char* id, size_t index, const char* text, const char* uri) {
    nlohmann::ordered_json json{{"ruleId", id},
                                {"level", "error"},
                                {"message", {{"text", text}}},
                                {"locations", location(uri)},
                                {"ruleIndex", index}};
    json["locations"][0]["physicalLocation"]["region"] = {{"byteOffset", 0}, {"byteLength", 1234}};
    return json;
  };
  const auto notification = [&location](const char* id, const char* level, const std::string& text,
                                        const char* uri) {
    nlohmann::ordered_json json{
        {"descriptor", {{"id", id}}}, {"level", level}, {"message", {{"text", text}}}};
    // A stopped scan concerns no single package, so its notification has no locations key at all.
    if (uri != nullptr) json["locations"] = location(uri);
    return json;
  };
  const nlohmann::ordered_json expected{
      {"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
      {"version", "2.1.0"},
      {"runs",
       {{{"tool",
          {{"driver",
            {{"name", "amscan"},
             {"version", "1.1.0"},
             {"rules", {rule("1001", "Trojan.A"), rule("1002", "Bad\\xff")}}}}}},
         {"invocations",
          {{{"executionSuccessful", false},
            {"toolExecutionNotifications",
             {notification("package-not-scanned", "error", "not an APK", "b.apks!split.apk"),
              notification("package-warning", "warning", "manifest unreadable", "partial.apk"),
              notification("analysis-incomplete", "warning",
                           "analysis incomplete: " + analysisReason(partial.report), "partial.apk"),
              notification("scan-interrupted", "error", "stopped by SIGTERM: 2 paths not scanned",
                           nullptr)}},
            {"properties",
             {{"packages", 5},
              {"detections", 3},
              {"errors", 1},
              {"incomplete", 1},
              {"elapsedSeconds", 0.5}}}}}},
         {"results",
          {result("1002", 1, "Bad\\xff (record 1002, category 3 (ranked first)): Loads a payload",
                  "file:///data/app%20one.apk"),
           result("1001", 0, "Trojan.A (record 1001, category 3 (ranked first)): Loads a payload",
                  "b.apks!base.apk")}}}}}};
  EXPECT_EQ(out.str(), jsonLine(expected, 2) + "\n");
  EXPECT_TRUE(isUtf8(out.str()));
}

}  // namespace
}  // namespace kiln
