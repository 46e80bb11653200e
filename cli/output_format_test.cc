/*
 * Pins the exact output of the text and JSON formatters, each obtained through makeOutputFormatter
 * and written to string streams. The cases cover the scan summary, the unmatched records of a
 * rules test, bytes that are not UTF-8, and which stream a warning lands on. Whole lines are
 * compared where the wording or key order matters; elsewhere the JSON is parsed and one key is
 * looked at.
 */
#include "cli/output_format.h"

#include "cli/output_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace kiln {
namespace {

std::string summaryOf(OutputFormat format, const ScanSummary& summary) {
  std::ostringstream out;
  makeOutputFormatter(format)->summary(summary, out);
  return out.str();
}

TEST(OutputFormatTest, SummaryNamesTheSignalThatStoppedTheScan) {
  ScanSummary finished;
  // In order: packages, detections, errors, incomplete.
  finished.counts = {3, 1, 1, 0};
  finished.elapsedSeconds = 0.5;
  // A copy, so the two summaries differ only in the interruption, and so must the expected lines:
  // the counts stay the same and the interruption is added at the end.
  ScanSummary stopped = finished;
  stopped.interruptedBy = "SIGINT";
  stopped.notScanned = 1;
  struct Case {
    OutputFormat format;
    const ScanSummary* summary;
    const char* expected;
  };
  const Case cases[] = {
      {OutputFormat::kText, &finished,
       "3 packages scanned: 1 detected, 1 error, 0 incomplete, 0.50 s\n"},
      {OutputFormat::kText, &stopped,
       "3 packages scanned: 1 detected, 1 error, 0 incomplete, 0.50 s (interrupted by SIGINT; 1 "
       "path not scanned)\n"},
      {OutputFormat::kJson, &finished,
       R"({"schema":2,"summary":{"packages":3,"detections":1,"errors":1,"incomplete":0,)"
       R"("elapsedSeconds":0.5}})"
       "\n"},
      {OutputFormat::kJson, &stopped,
       R"({"schema":2,"summary":{"packages":3,"detections":1,"errors":1,"incomplete":0,)"
       R"("elapsedSeconds":0.5,"interrupted":true,"signal":"SIGINT","packagesNotScanned":1}})"
       "\n"},
  };
  // The trace names the expected line, which tells the failing case apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(summaryOf(c.format, *c.summary), c.expected);
  }
}

TEST(OutputFormatTest, UnmatchedRecordsInEachFormat) {
  // One feature held nowhere and one held in 2 packages: text spells the 0 as "none", while JSON
  // keeps the number. "type 99" stands where a kind's name would and is printed as it is.
  const UnmatchedRecord record{7, "Demo", {{1, "ClassPrefix", 0}, {2, "type 99", 2}}};
  std::ostringstream none;
  std::ostringstream text;
  makeOutputFormatter(OutputFormat::kText)->unmatched({}, none);
  makeOutputFormatter(OutputFormat::kText)->unmatched({record}, text);
  EXPECT_EQ(none.str(), "every record matched at least one package\n");
  EXPECT_EQ(text.str(),
            "record 7 Demo matched no package: ClassPrefix (feature 1) held in none, type 99 "
            "(feature 2) held in 2\n");
  std::ostringstream json;
  makeOutputFormatter(OutputFormat::kJson)->unmatched({record}, json);
  EXPECT_EQ(json.str(),
            R"({"schema":2,"unmatched":[{"recordId":7,"name":"Demo","features":[{"feature":1,)"
            R"("kind":"ClassPrefix","heldIn":0},{"feature":2,"kind":"type 99","heldIn":2}]}]})"
            "\n");
}

// The JSON stays UTF-8 whatever bytes the record and the package hold.
TEST(OutputFormatTest, JsonWritesBytesThatAreNotUtf8AsHex) {
  const auto json = makeOutputFormatter(OutputFormat::kJson);
  std::ostringstream unmatched;
  // The literal is split because "\xffA" would be read as one overlong hex escape.
  json->unmatched({UnmatchedRecord{7,
                                   "\xff"
                                   "A",
                                   {}}},
                  unmatched);
  // An assertion rather than an expectation: the parser throws on text that is not UTF-8, so the
  // test must stop here first.
  ASSERT_TRUE(isUtf8(unmatched.str()));
  EXPECT_EQ(nlohmann::json::parse(unmatched.str())["unmatched"][0]["name"],
            nlohmann::json({{"hex", "ff41"}}));
  // The same rule for a path: one bad byte turns the whole string into hex, so "bad" becomes
  // 626164, then comes fe, then ".apk" as 2e61706b.
  Outcome outcome;
  outcome.path = "bad\xfe.apk";
  outcome.error = "cannot open";
  std::ostringstream line;
  json->outcome(outcome, {}, line);
  ASSERT_TRUE(isUtf8(line.str()));
  EXPECT_EQ(nlohmann::json::parse(line.str())["path"],
            nlohmann::json({{"hex", "626164fe2e61706b"}}));
}

// Text warns on standard error before the line; JSON carries the warning in the object.
TEST(OutputFormatTest, WarningGoesWhereTheFormatPutsIt) {
  Outcome outcome;
  outcome.path = "a.apk";
  outcome.warning = "manifest unreadable";
  // A complete outcome with no detection still reads "clean" in text; the warning does not change
  // that line.
  outcome.complete = true;
  std::ostringstream textErr;
  std::ostringstream textOut;
  const auto text = makeOutputFormatter(OutputFormat::kText);
  text->warning(outcome, textErr);
  text->outcome(outcome, {}, textOut);
  EXPECT_EQ(textErr.str(), "amscan: a.apk: warning: manifest unreadable\n");
  EXPECT_EQ(textOut.str(), "a.apk: clean\n");
  std::ostringstream jsonErr;
  std::ostringstream jsonOut;
  const auto json = makeOutputFormatter(OutputFormat::kJson);
  json->warning(outcome, jsonErr);
  json->outcome(outcome, {}, jsonOut);
  EXPECT_EQ(jsonErr.str(), "");
  EXPECT_EQ(nlohmann::json::parse(jsonOut.str())["warning"], "manifest unreadable");
}

}  // namespace
}  // namespace kiln
