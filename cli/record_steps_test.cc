// RecordSteps and readPlainRuleRecord: the document made from a record's steps is the one
// nlohmann's reader makes of its text, and a record read as plain is the record parseRuleRecord
// reads from that document, with no problem; a record with any problem is never plain.
#include "cli/json_lexer.h"
#include "cli/rule_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using nlohmann::json;

// The steps of the record object in `text`, as the rule file reader keeps them.
class StepsOf {
 public:
  // parseJson calls the methods below while the constructor is still running. That works because
  // the members are initialised before the body starts. `read_` becomes the parser's result, so it
  // stays false for a text it rejects.
  explicit StepsOf(const std::string& text) {
    std::istringstream in(text);
    JsonLexer lexer(*in.rdbuf());
    read_ = parseJson(lexer, *this);
  }
  // The event methods return true to let the parse go on; parseError alone returns false.
  bool null() { return add(RecordSteps::Kind::kNull); }
  bool boolean(bool v) {
    steps_.addBoolean(v);
    return true;
  }
  bool integer(int64_t v) {
    steps_.addInteger(v);
    return true;
  }
  bool unsignedInteger(uint64_t v) {
    steps_.addUnsigned(v);
    return true;
  }
  bool floating(double v) {
    steps_.addFloat(v);
    return true;
  }
  bool string(std::string& v) {
    steps_.addText(RecordSteps::Kind::kString, v);
    return true;
  }
  bool key(std::string& v) {
    steps_.addText(RecordSteps::Kind::kKey, v);
    return true;
  }
  bool startObject() {
    ++depth_;
    return add(RecordSteps::Kind::kObject);
  }
  bool startArray() {
    ++depth_;
    return add(RecordSteps::Kind::kList);
  }
  // The end of the outermost object is not recorded. For {"features": []} the depth goes 1, 2, 1,
  // 0: the list's end leaves 1 and adds a step, the object's end leaves 0 and adds none.
  bool endObject() { return --depth_ == 0 || add(RecordSteps::Kind::kObjectEnd); }
  bool endArray() { return --depth_ == 0 || add(RecordSteps::Kind::kListEnd); }
  bool parseError() { return false; }

  bool read() const { return read_; }
  const RecordSteps& steps() const { return steps_; }

 private:
  bool add(RecordSteps::Kind kind) {
    steps_.add(kind);
    return true;
  }
  RecordSteps steps_;
  // Objects and lists open at this point.
  int depth_ = 0;
  bool read_ = false;
};

TEST(RecordSteps, PlainRecordsReadAsTheirDocumentsAndOthersAreLeftToIt) {
  struct Case {
    const char* text;
    bool plain;
  };
  // `plain` tells whether the short path may take the record. The boundary cases are those of a
  // signed 32-bit number: 2147483647 is plain, 2147483648 is not. "text5" is plain alone, but not
  // together with "name" in one record.
  const Case cases[] = {
      {R"({"id": 1})", true},
      {R"({"id": 1, "action": "delete"})", true},
      {R"({"action": "add", "id": 2147483647, "category": -2147483648, "priority": 0,
           "name": "A.B", "description": "d\u00e9", "label": "l", "advice": "a",
           "reportedNumber": 4, "storedNumber1": 1, "storedNumber3": 3,
           "features": [{"kind": "ClassPrefix", "text": "com.a.|com.b."},
                        {"text": "a|*|1234ABCD", "kind": "ZipEntry"},
                        {"kind": "MinClassSuffix", "text": "2|.A|.B"}]})",
       true},
      {R"({"id": 6, "features": [{"kind": "PackageName", "text": "a.b"}]})", true},
      {R"({"id": 5, "text5": "n", "text6": "d", "text8": "l", "text10": "a", "number1": 1,
           "number3": 3, "number4": 4, "features": []})",
       true},
      {R"({"category": 1})", false},
      {R"({"id": 2147483648})", false},
      {R"({"id": -2147483649})", false},
      {R"({"id": 1.0})", false},
      {R"({"id": "1"})", false},
      {R"({"id": 1, "id": 2})", false},
      {R"({"id": 1, "name": "a", "text5": "b"})", false},
      {R"({"id": 1, "nmae": "a"})", false},
      {R"({"id": 1, "name": 5})", false},
      {R"({"id": 1, "name": {"hex": "6162"}})", false},
      {R"({"id": 1, "action": "remove"})", false},
      {R"({"id": 1, "action": 1})", false},
      {R"({"id": 1, "features": {}})", false},
      {R"({"id": 1, "features": [1]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix"}]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix", "text": "a", "x": 1}]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix", "kind": "ClassPrefix"}]})", false},
      {R"({"id": 1, "features": [{"kind": "Cert", "text": "a"}]})", false},
      {R"({"id": 1, "features": [{"kind": "MinClassSuffix", "text": "0|.A"}]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix", "text": {"hex": "61"}}]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix", "blob": "61"}]})", false},
      {R"({"id": 1, "features": [{"kind": "ClassPrefix", "text": "a|b|c|d"}]})", false},
      {R"({"id": 1, "x": [1, {"y": [null, true, 1.5, -3, "s"]}]})", false},
      {R"({"id": 1, "features": [], "features": []})", false},
  };
  UpdateLimits limits;
  // Three pieces, so "a|*|1234ABCD" and "2|.A|.B" just fit, while "a|b|c|d" has four and is not
  // plain.
  limits.maxPiecesPerText = 3;
  VirusInfo reused;  // read into again and again, as the reader does
  for (const Case& c : cases) {
    StepsOf steps(c.text);
    // ASSERT, because without complete steps the comparisons below mean nothing.
    ASSERT_TRUE(steps.read()) << c.text;
    const json document = steps.steps().document();
    // Holds for the records that are not plain too, so a repeated key, as in {"id": 1, "id": 2},
    // must come out as json::parse resolves it.
    EXPECT_EQ(document, json::parse(c.text)) << c.text;
    VirusInfo plain;
    const bool readPlain = readPlainRuleRecord(steps.steps(), limits, plain);
    EXPECT_EQ(readPlain, c.plain) << c.text;
    VirusInfo full;
    std::vector<RuleProblem> problems;
    const bool read = parseRuleRecord(document, 1, limits, full, problems);
    // Only one direction is checked: a plain record must parse without problems to the same value.
    // A record that is not plain may still be valid, so nothing is asked of parseRuleRecord there.
    if (readPlain) {
      EXPECT_TRUE(read && problems.empty()) << c.text;
      EXPECT_EQ(plain, full) << c.text;
      // `reused` still holds the previous plain record. After the one with a name and three
      // features, {"id": 6} with one feature must come out without the old name or the extra
      // features.
      EXPECT_TRUE(readPlainRuleRecord(steps.steps(), limits, reused)) << c.text;
      EXPECT_EQ(reused, full) << c.text;
    }
  }
}

}  // namespace
}  // namespace kiln
