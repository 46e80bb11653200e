/*
 * Checks the text helpers in three steps: telling UTF-8 from other bytes, the round trip through
 * JSON, and the escaping for one line of text. The inputs sit at the edges of the encoding, where
 * a wrong bound would show.
 */
#include "cli/output_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiln {
namespace {

using nlohmann::json;

TEST(OutputTextTest, Utf8IsToldFromOtherBytes) {
  const struct {
    std::string text;
    bool utf8;
  } cases[] = {{"", true},
               {"plain", true},
               {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
               {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
               {"\xff", false},
               {"\xc3", false},              // cut short
               {"\xc0\xaf", false},          // overlong '/'
               {"\xe0\x80\xaf", false},      // overlong
               {"\xed\xa0\x80", false},      // a surrogate
               {"\xf4\x90\x80\x80", false},  // above U+10FFFF
               {"a\x80z", false}};
  // The last case puts a stray continuation byte between ASCII letters, so checking only the first
  // sequence would not be enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isUtf8(c.text), c.utf8);
  }
}

// Whatever the bytes, the JSON written is valid UTF-8 and reads back to the same bytes.
TEST(OutputTextTest, JsonKeepsEveryStringLosslessly) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // The explicit length 2 keeps the leading NUL, which would otherwise end the literal at once.
  for (const std::string& text : {std::string("classes.dex"), std::string("caf\xc3\xa9"),
                                  std::string("a\xff\nb"), std::string("\0\x01", 2), everyByte}) {
    // Escaped, because the raw bytes could garble the trace.
    SCOPED_TRACE(printable(text));
    const std::string written = json{{"path", jsonText(text)}}.dump();
    EXPECT_TRUE(isUtf8(written));
    const json read = json::parse(written);
    std::string back;
    ASSERT_TRUE(textFromJson(read["path"], back));
    EXPECT_EQ(back, text);
    // Pins which form was chosen: a plain string exactly when the text is UTF-8, the hex object
    // otherwise.
    EXPECT_EQ(read["path"].is_string(), isUtf8(text));
  }
  EXPECT_EQ(jsonText("a\xff").dump(), R"({"hex":"61ff"})");
  // Shared by all the bad values, so a single write by any of them shows in the final check.
  std::string out = "unchanged";
  for (const char* bad :
       {R"({"hex":"6"})", R"({"hex":"zz"})", R"({"hex":"61","x":1})", "5", R"({"text":"61"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(textFromJson(json::parse(bad), out));
  }
  EXPECT_EQ(out, "unchanged");
}

TEST(OutputTextTest, PrintableKeepsOneNameOnOneLine) {
  EXPECT_EQ(printable("dir/app.apk"), "dir/app.apk");
  EXPECT_EQ(printable("caf\xc3\xa9.apk"), "caf\xc3\xa9.apk");
  EXPECT_EQ(printable("two\nlines.apk"), "two\\x0alines.apk");
  EXPECT_EQ(printable("\x1b[31mred"), "\\x1b[31mred");
  // A literal backslash is doubled, so this name cannot be confused with one holding a real
  // newline, which gives a single backslash.
  EXPECT_EQ(printable("a\\x0a"), "a\\\\x0a");
  EXPECT_EQ(printable("bad\xff"), "bad\\xff");
  // U+009B is valid UTF-8 yet a control character, so both of its bytes are escaped.
  EXPECT_EQ(printable("c1\xc2\x9b"), "c1\\xc2\\x9b");
  EXPECT_EQ(printable(std::string("nul\0", 4)), "nul\\x00");
}

}  // namespace
}  // namespace kiln
