#include "cli/rule_file_reader.h"

#include "cli/rule_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kiln {
namespace {

std::string oneFeature(const std::string& text) {
  return R"({"records": [{"id": 5, "features": [{"kind": "PackageName", "text": )" + text + "}]}]}";
}

// Each bound of the update is applied while the file is read, and named with its place; so is a
// key given twice, with its line and column.
TEST(RuleFileReader, LimitsAndDuplicateKeysAreRefusedWithTheirPlace) {
  UpdateLimits limits;
  limits.maxPiecesPerText = 3;
  limits.maxTextBytes = 10;
  limits.maxFeaturesPerRecord = 2;
  limits.maxRecords = 2;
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
      {"{\"records\": [{\"id\": 1,\n    \"id\": 2}]}",
       "duplicate key \"id\" at line 2, column 5 (each key may be given once in an object)"},
      {R"({"records": [], "records": []})",
       "duplicate key \"records\" at line 1, column 17 (each key may be given once in an object)"},
      {"{\"records\": [1,\n", "not valid JSON at line 2, column 0"},
      {"[]", "rule file: must be an object"},
      {R"({"records": [{"id": 1, "text5": 5}]})", "record 1: \"text5\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 120));
    std::istringstream in(c.file);
    RuleFile rules;
    std::string error;
    EXPECT_FALSE(readRuleText(in, limits, rules, error));
    EXPECT_EQ(error, c.error);
  }
}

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
  info.features.push_back({17385, std::string(1000, '|')});
  info.features.push_back({17386, "2E:50"});
  rules.records.push_back(info);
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
