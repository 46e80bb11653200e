#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiln {
namespace {

using namespace std::string_literals;

TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiLettersAndStopsAtAZeroByte) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Ab09Zz", "aB09zZ", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      // '@' and '`', '[' and '{' sit 0x20 apart like the letters, but are not letters.
      {"@[", "`{", false},
      // Bytes above 0x7f are compared exactly: no locale folds them.
      {"\xc9", "\xe9", false},
      {"\xc9", "\xc9", true},
      // Each text ends at its first zero byte, on either side.
      {"AB\0x"s, "ab", true},
      {"ab", "AB\0y"s, true},
      {"ab\0x"s, "ab\0y"s, true},
      {"\0a"s, "", true},
      {"a\0"s, "b"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal);
  }
}

TEST(EndsWithIgnoringAsciiCase, FoldsLettersOnlyAndComparesEveryByte) {
  EXPECT_TRUE(endsWithIgnoringAsciiCase("Base.APK", ".apk"));
  EXPECT_TRUE(endsWithIgnoringAsciiCase(".apk", ".APK"));
  EXPECT_TRUE(endsWithIgnoringAsciiCase("x", ""));
  EXPECT_FALSE(endsWithIgnoringAsciiCase("apk", ".apk"));
  EXPECT_FALSE(endsWithIgnoringAsciiCase("a.ap\xcb", ".ap\xeb"));
  EXPECT_FALSE(endsWithIgnoringAsciiCase("a.apk\0"s, ".apk"));
}

}  // namespace
}  // namespace kiln
