/*
 * Feeds small rule files to the reader and compares the exact problem lines, places and counts
 * that come back. In-memory streams go through readRuleText, which yields one error string; files
 * written to a temporary directory go through readCheckedRuleFile, which hands records to a sink
 * and writes its report to a stream. Two tests step outside the reader: one runs checkRuleFile on
 * a RuleFile built by hand, the other calls nearestName and editDistance directly. Since whole
 * messages are compared, a change of wording, order or column in the reader fails here.
 */
#include "cli/rule_file_reader.h"

#include "base/edit_distance.h"
#include "cli/nearest_name.h"
#include "cli/rule_check.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::linesOf;

std::string oneFeature(const std::string& text) {
  return R"({"records": [{"id": 5, "features": [{"kind": "PackageName", "text": )" + text + "}]}]}";
}

// Each bound of the update is applied while the file is read, and named with its place; so is a
// key given twice, with its line and column.
TEST(RuleFileReader, LimitsAndDuplicateKeysAreRefusedWithTheirPlace) {
  // One set of limits serves every case, so a file meant to pass one bound has to stay within
  // those checked before it: the hex text 617c627c637c64 is a|b|c|d, 7 bytes where 10 are allowed,
  // but 4 pieces where 3 are.
  UpdateLimits limits;
  limits.maxPiecesPerText = 3;
  limits.maxTextBytes = 10;
  limits.maxFeaturesPerRecord = 2;
  limits.maxRecords = 2;
  // Passed by two names together: 10 bytes and then 11 make 21. The second name is also longer
  // than maxTextBytes, yet the message expected is the one about the total.
  limits.maxTotalBytes = 20;
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {oneFeature("\"a|b|c|d|e\""),
       "record 1, feature 1: a feature text above the limit of 3 pieces (read up to there)"},
      {oneFeature("\"a|b|c\\u007cd\""),  // an escaped '|' shows once the text is whole
       "record 1, feature 1: a feature text of 4 pieces, above the limit of 3"},
      {oneFeature(R"({"hex": "617c627c637c64"})"),
       "record 1, feature 1: a feature text of 4 pieces, above the limit of 3"},
      {oneFeature("\"abcdefghijk\""),
       "record 1, feature 1: a feature text above the limit of 10 bytes (read up to there)"},
      {oneFeature(R"({"hex": "6162636465666768696a6b"})"),
       "record 1, feature 1: a feature text above the limit of 10 bytes (read up to there)"},
      {R"({"records": [{"id": 1, "features": [{"kind": "PackageName", "text": "a"},
          {"kind": "PackageName", "text": "b"}, {"kind": "PackageName", "text": "c"}]}]})",
       "record 1: more features than the limit of 2"},
      {R"({"records": [{"id": 1}, {"id": 2}, {"id": 3}]})",
       "rule file: more records than the limit of 2"},
      {R"({"records": [{"id": 1, "name": "0123456789"}, {"id": 2, "name": "0123456789x"}]})",
       "record 2: the texts of the file pass the limit of 20 bytes together"},
      {"{\"records\": [],\n \"" + std::string(kMaxPlainStringBytes + 1, 'k') + "\": 1}",
       "line 2, column 2: a string of more than 4096 bytes where no text goes"},
      {"{\"records\": [{\"id\": 1" + std::string(5000, '0') + "}]}",
       "rule file: line 1, column 4118: a number of more than 4096 bytes"},
      {"{\"records\": [{\"id\": 1,\n    \"id\": 2}]}",
       "duplicate key \"id\" at line 2, column 5 (each key may be given once in an object)"},
      {R"({"records": [], "records": []})",
       "duplicate key \"records\" at line 1, column 17 (each key may be given once in an object)"},
      {"{\"records\": [1,\n", "not valid JSON at line 2, column 0"},
      {"[]", "rule file: must be an object"},
      {R"({"records": [{"id": 1, "text5": 5}]})", "record 1: \"text5\" must be a string"},
      {R"({"records": [{"id": 1}, 7]})", "record 2: must be an object"},
      {R"({"records": [[{"id": 1}]]})", "record 1: must be an object"},
  };
  for (const Case& c : cases) {
    // Some files here run to more than 4000 bytes, so only the first 120 go into the trace.
    SCOPED_TRACE(c.file.substr(0, 120));
    std::istringstream in(c.file);
    RuleFile rules;
    std::string error;
    EXPECT_FALSE(readRuleText(in, limits, rules, error));
    EXPECT_EQ(error, c.error);
  }
}

// The hex form carries the byte 0xff, which a JSON string cannot hold as valid UTF-8. The feature
// text must come back with its backslash, since the escaped '|' is still to be told apart from the
// separator after it. The second record puts "action" before "id" and has no features, so neither
// key order nor a missing list may matter.
TEST(RuleFileReader, FileWithinTheLimitsReadsAsTheDocumentDoes) {
  std::istringstream in(R"({"dataVersion": 9, "records": [{"id": 5, "name": {"hex": "ff"},
      "features": [{"kind": "PackageName", "text": "a\\|b|c"}]}, {"action": "delete", "id": 6}]})");
  RuleFile rules;
  std::string error;
  ASSERT_TRUE(readRuleText(in, UpdateLimits(), rules, error)) << error;
  EXPECT_EQ(rules.dataVersion, 9);
  ASSERT_EQ(rules.records.size(), 2u);
  EXPECT_EQ(rules.records[0].name1, "\xff");
  ASSERT_EQ(rules.records[0].features.size(), 1u);
  EXPECT_EQ(rules.records[0].features[0].text, "a\\|b|c");
  EXPECT_EQ(rules.records[1].id, 6);
}

// Warnings past the first few of a kind are counted, their texts never made.
TEST(RuleCheck, WarningsPastTheFirstFewOfAKindAreCounted) {
  RuleFile rules;
  VirusInfo info;
  info.id = 7;
  info.action = 1;
  // The 1000 separators leave 1001 empty places, but 1000 warnings are expected below, so one of
  // the places is not counted.
  info.features.push_back({17385, std::string(1000, '|')});
  info.features.push_back({17386, "2E:50"});
  rules.records.push_back(info);
  // The 2 caps the warnings kept for each kind, not for the whole file: two of the empty pieces
  // and the single digest with colons make the 3 shown, while the counts still reach 1000 + 1 =
  // 1001.
  const RuleWarnings warnings = checkRuleFile(rules, 2);
  ASSERT_EQ(warnings.shown.size(), 3u);
  EXPECT_EQ(warnings.shown[0].code, kCheckEmptyPiece);
  EXPECT_EQ(warnings.shown[1].code, kCheckEmptyPiece);
  EXPECT_EQ(warnings.shown[2].code, kCheckDigestColons);
  EXPECT_EQ(warnings.counts.at(kCheckEmptyPiece), 1000u);
  EXPECT_EQ(warnings.total(), 1001u);
  EXPECT_STREQ(warningKindName(kCheckEmptyPiece), "an empty piece");
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Five mistakes of five kinds, and five rules that cannot match as written: one run names them
// all, each with its record, id, field and what to write instead, and hands on only the records
// without an error.
TEST(RuleFileReader, EveryErrorAndWarningOfAFileInOneRun) {
  fixtures::TempDir dir;
  const std::string path = dir.file("five.json");
  fixtures::writeFile(path, R"({"records": [
    {"id": 1, "categroy": 3, "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 2, "priority": "5", "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 3, "features": [{"kind": "CertMD5", "text": "2E50853F26F54503F043BE6D6FA0198E"}]},
    {"id": 4, "name": "x", "name": "y", "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 5, "action": "remove"},
    {"id": 6, "features": [{"kind": "CertMd5", "text": "2E50853F26F54503F043BE6D6FA0198"},
                           {"kind": "ApkVersion", "text": "9-1"},
                           {"kind": "ConstantString", "text": "\u0005hello"}]},
    {"id": 7},
    {"id": 8, "features": [{"kind": "PackageName", "text": "fine"}]}]})");
  std::ostringstream err;
  std::vector<int32_t> handed;
  RuleFileRun run;
  // The sink runs during the read, so records 6, 7 and 8 have already been handed over by the time
  // the call returns false. A caller has to hold them back until it knows the result.
  EXPECT_FALSE(readCheckedRuleFile(
      path, UpdateLimits(), false, [&](VirusInfo&& info, size_t) { handed.push_back(info.id); },
      run, err));
  EXPECT_EQ(run.errors, 5u);
  // Three come from the features of record 6, one from the empty record 7 and one from the missing
  // "dataVersion". Record 5 has no features either, but it is refused for its action and gets no
  // warning on top.
  EXPECT_EQ(run.warnings, 5u);
  EXPECT_EQ(run.records, 8u);
  EXPECT_EQ(handed, (std::vector<int32_t>{6, 7, 8}));
  const std::string at = "amscan: " + path + ": ";
  // The order matters as well as the text: errors and warnings follow the records, and the
  // "dataVersion" line comes last because the file's own keys are checked at the end.
  const std::vector<std::string> expected = {
      at + "error: record 1 (id 1): unknown key \"categroy\"; did you mean \"category\"? "
           "[unknown-key]",
      at + "error: record 2 (id 2): \"priority\" must be an integer from -2147483648 to "
           "2147483647; write the number without quotes [wrong-type]",
      at + "error: record 3 (id 3), feature 1: unknown kind \"CertMD5\"; did you mean "
           "\"CertMd5\"? [unknown-kind]",
      at + "error: record 4 (id 4): duplicate key \"name\" at line 5, column 28 (each key may be "
           "given once in an object); keep one of the two [duplicate-key]",
      at + "error: record 5 (id 5): \"action\" must be \"add\" or \"delete\" [unknown-action]",
      at + "warning: record 6 (id 6), feature 1: CertMd5: the digest "
           "\"2E50853F26F54503F043BE6D6FA0198\" is not 32 hexadecimal digits (an MD5 of the "
           "certificate; a SHA-1 or SHA-256 never matches) [digest-length]",
      at + "warning: record 6 (id 6), feature 2: ApkVersion: the range \"9-1\" is reversed: no "
           "version code lies in it [reversed-range]",
      at + "warning: record 6 (id 6), feature 3: ConstantString: the string \"\\x05hello\" starts "
           "with a control byte (a length prefix copied with it?); write \"hello\" [control-byte]",
      at + "warning: record 7 (id 7): the record has no features, and a record matches only by "
           "its features [no-features]",
      at + "warning: rule file: no \"dataVersion\": the database gets data version 0; write "
           "\"dataVersion\" with a number above the database's, such as the day's date "
           "(20261222) [no-data-version]",
  };
  EXPECT_EQ(linesOf(err.str()), expected);
}

// Errors past the first few of one code are counted on one line, so that a file of a million
// bad records costs a few lines; every one still counts.
TEST(RuleFileReader, ErrorsPastTheFirstFewOfACodeAreCounted) {
  fixtures::TempDir dir;
  const std::string path = dir.file("many.json");
  std::string file = R"({"dataVersion": 1, "records": [)";
  for (int i = 0; i < 1000; ++i) {
    // The comma goes before each record but the first, which keeps the list valid JSON. Giving
    // "dataVersion" above avoids the warning for its absence, which would add a line to the count
    // below.
    file += std::string(i == 0 ? "" : ",") + R"({"id": )" + std::to_string(i) + R"(, "nmae": 1})";
  }
  fixtures::writeFile(path, file + "]}");
  std::ostringstream err;
  RuleFileRun run;
  EXPECT_FALSE(readCheckedRuleFile(
      path, UpdateLimits(), false, [](VirusInfo&&, size_t) {}, run, err));
  EXPECT_EQ(run.errors, 1000u);
  const std::vector<std::string> lines = linesOf(err.str());
  // 20 errors in full and one line for the other 1000 - 20 = 980. The assertion also stops the
  // test before back() could be called on an empty vector.
  ASSERT_EQ(lines.size(), kShownProblemsPerKind + 1);
  EXPECT_EQ(lines.back(),
            "amscan: " + path + ": error: and 980 more errors of one kind [unknown-key]");
}

TEST(NearestName, SlipsOfTheKeysFindTheirName) {
  const std::vector<std::string> known = {"category", "priority", "description", "id", "name"};
  struct Case {
    const char* word;
    const char* nearest;
  };
  // Case is spelled out on each element because a range-for over a braced list has to deduce one
  // element type. An empty `nearest` means that no known name is close enough to suggest.
  for (const Case& c :
       {Case{"categroy", "category"}, Case{"Category", "category"}, Case{"prority", "priority"},
        Case{"descripton", "description"}, Case{"nmae", "name"}, Case{"ids", "id"},
        Case{"colour", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearestName(c.word, known), c.nearest);
  }
  // Ignoring case, C/c, M/m and D/d cost nothing, giving 0; the next call leaves the mode out, and
  // there the single D/d difference counts as 1.
  EXPECT_EQ(editDistance("CertMD5", "certmd5", LetterCase::kIgnored), 0u);
  EXPECT_EQ(editDistance("CertMD5", "CertMd5"), 1u);
}

}  // namespace
}  // namespace kiln
