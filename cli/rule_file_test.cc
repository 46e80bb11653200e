/*
 * Checks both directions between rule files and the program's records. parseRuleFile turns an
 * already parsed JSON document into a RuleFile or a one-line error, and databaseToJson turns
 * database records back into the same JSON shape. The last test joins the two by feeding a dump to
 * the parser. Because the input here is a finished JSON value, line and column places and
 * duplicate keys are outside what these tests can see.
 */
#include "cli/rule_file.h"

#include "database/malware_update.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

using nlohmann::json;

// The descriptive names of schema 2 and the record's own names of schema 1 read alike.
TEST(RuleFile, RecordFieldsMapOntoTheUpdateFields) {
  // The first document has no "schema" key and uses the numbered names, the second declares schema
  // 2 and uses the descriptive ones; both must give the same records.
  for (const char* text : {R"({"dataVersion": 77, "records": [
      {"id": 9, "category": 3, "priority": 4, "number1": 11, "number3": 33, "number4": 44,
       "text5": "five", "text6": "six", "text8": "eight", "text10": "ten",
       "features": [{"kind": "ClassPrefix", "text": "com.a.|com.b."},
                    {"kind": "MinClassSuffix", "text": "2|X|Y"}]},
      {"action": "delete", "id": -3}]})",
                           R"({"schema": 2, "dataVersion": 77, "records": [
      {"id": 9, "category": 3, "priority": 4, "storedNumber1": 11, "storedNumber3": 33,
       "reportedNumber": 44, "name": "five", "description": "six", "label": "eight",
       "advice": "ten",
       "features": [{"kind": "ClassPrefix", "text": "com.a.|com.b."},
                    {"kind": "MinClassSuffix", "text": "2|X|Y"}]},
      {"action": "delete", "id": -3}]})"}) {
    SCOPED_TRACE(text);
    RuleFile rules;
    std::string error;
    ASSERT_TRUE(parseRuleFile(json::parse(text), rules, error)) << error;
    EXPECT_EQ(rules.dataVersion, 77);
    ASSERT_EQ(rules.records.size(), 2u);
    VirusInfo expected;
    expected.action = kActionAddOrReplace;
    expected.id = 9;
    expected.category = 3;
    expected.priority = 4;
    // The numerals in the file's names do not match those of the fields: "number1" fills number10,
    // "number3" number2, "number4" number7, "text5" name1, "text6" text4 and "text10" text13. Only
    // "text8" keeps its number. A mapping changed on one side alone breaks existing rule files
    // without a compile error.
    expected.number10 = 11;
    expected.number2 = 33;
    expected.number7 = 44;
    expected.name1 = "five";
    expected.text4 = "six";
    expected.text8 = "eight";
    expected.text13 = "ten";
    expected.features = {{17388, "com.a.|com.b."}, {17393, "2|X|Y"}};
    // Comparing whole records also catches a value that lands in a second field, since the fields
    // not set above must keep their defaults.
    EXPECT_EQ(rules.records[0], expected);
    // A deletion carries only its action and id, and the id may be negative.
    VirusInfo deletion;
    deletion.action = kActionDelete;
    deletion.id = -3;
    EXPECT_EQ(rules.records[1], deletion);
  }
}

TEST(RuleFile, EachFaultIsNamedOnOneLine) {
  struct Case {
    const char* file;
    const char* error;
  };
  // The ids 2147483648 and -2147483649 lie one step outside the 32-bit range, so a parser that
  // narrowed before checking would wrap them into valid ids. Giving "name" and "text5" together is
  // refused as a clash, not as an unknown key: without "schema" both sets of names are accepted.
  // The messages stop at the fault; the advice that readCheckedRuleFile prints, such as to write a
  // number without quotes, is not part of `error`.
  const Case cases[] = {
      {R"([])", "rule file: must be an object"},
      {R"({"dataVersion": 1})", "rule file: needs a \"records\" list"},
      {R"({"records": [], "version": 1})", "rule file: unknown key \"version\""},
      {R"({"dataVersion": "1", "records": []})",
       "rule file: \"dataVersion\" must be an integer from -2147483648 to 2147483647"},
      {R"({"records": [7]})", "record 1: must be an object"},
      {R"({"records": [{"category": 1}]})", "record 1: needs an \"id\""},
      {R"({"records": [{"id": 1}, {"id": 2147483648}]})",
       "record 2: \"id\" must be an integer from -2147483648 to 2147483647"},
      {R"({"records": [{"id": -2147483649}]})",
       "record 1: \"id\" must be an integer from -2147483648 to 2147483647"},
      {R"({"records": [{"id": 1.5}]})",
       "record 1: \"id\" must be an integer from -2147483648 to 2147483647"},
      {R"({"records": [{"id": 1, "txt5": "x"}]})", "record 1: unknown key \"txt5\""},
      {R"({"records": [{"id": 1, "text5": 5}]})", "record 1: \"text5\" must be a string"},
      {R"({"records": [{"id": 1, "name": "x", "text5": "y"}]})",
       "record 1: \"name\" and \"text5\" name the same field; give one"},
      {R"({"schema": 3, "records": []})", "rule file: \"schema\" 3 is not known (1 or 2)"},
      {R"({"records": [{"id": 1, "action": "remove"}]})",
       "record 1: \"action\" must be \"add\" or \"delete\""},
      {R"({"records": [{"id": 1, "features": {}}]})", "record 1: \"features\" must be a list"},
      {R"({"records": [{"id": 1, "features": [{"kind": "CertMd5"}]}]})",
       "record 1, feature 1: needs \"kind\" and \"text\""},
      {R"({"records": [{"id": 1, "features": [{"kind": "Cert", "text": "A"}]}]})",
       "record 1, feature 1: unknown kind \"Cert\""},
      {R"({"records": [{"id": 1, "features": [{"kind": "CertMd5", "text": "A"},
                                             {"kind": "MinClassSuffix", "text": "0|a"}]}]})",
       "record 1, feature 2: the MinClassSuffix text \"0|a\" gives no rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RuleFile rules;
    std::string error;
    EXPECT_FALSE(parseRuleFile(json::parse(c.file), rules, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(RuleFile, DumpWritesRecordsInTextFormAndRawFeaturesAsBlobs) {
  AmfDatabase db;
  MalwareRecord record;
  // The values are matched to the members of VirusInfo by position alone, so reordering members of
  // like type would shift them silently. The distinct numbers make that visible in the dump: 3
  // comes out as "storedNumber3", 2 as "category", 4 as "reportedNumber", 1 as "storedNumber1" and
  // 9 as "priority".
  ASSERT_TRUE(buildMalwareRecord(VirusInfo{5,
                                           "five",
                                           3,
                                           0,
                                           "six",
                                           {{17386, "ab|CD"}, {17391, "one\\|two|three"}},
                                           2,
                                           4,
                                           "eight",
                                           kActionAddOrReplace,
                                           1,
                                           9,
                                           0,
                                           "ten",
                                           0},
                                 record));
  // Added after the build, straight into the stored record, because a VirusInfo feature holds text
  // and this one has none. Its bytes 0x01 0xab are expected as the lower-case hex "01ab".
  record.features.push_back({1012, {0x01, 0xab}});
  db.records.push_back(record);
  const nlohmann::ordered_json dump = databaseToJson(db, 12, 3);
  // ordered_json keeps keys in the order they were written, where plain json would sort them, so
  // this comparison also fixes the key order of a dump. Parsing the expected text and dumping it
  // again removes its line breaks and indentation first.
  EXPECT_EQ(dump.dump(), nlohmann::ordered_json::parse(R"({"schema": 2, "dataVersion": 12,
      "formatVersion": 3,
      "records": [{"action": "add", "id": 5, "category": 2, "priority": 9, "name": "five",
                   "description": "six", "label": "eight", "advice": "ten", "reportedNumber": 4,
                   "storedNumber1": 1, "storedNumber3": 3,
                   "features": [{"kind": "CertMd5", "text": "ab|CD"},
                                {"kind": "ConstantString", "text": "one\\|two|three"},
                                {"type": 1012, "blob": "01ab"}]}]})")
                             .dump());
  // The raw feature has no text form, so the dump does not pass as a rule file.
  RuleFile rules;
  std::string error;
  // The dump goes through text because parseRuleFile is given plain json here, not ordered_json.
  // The error names feature 3, so the two features with a text form were accepted before it.
  EXPECT_FALSE(parseRuleFile(json::parse(dump.dump()), rules, error));
  EXPECT_EQ(error,
            "record 1, feature 3: a feature without a text form (a raw blob of a dump) cannot be "
            "written");
}

}  // namespace
}  // namespace kiln
