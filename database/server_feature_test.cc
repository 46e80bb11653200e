/*
 * Table-driven tests of the conversion between server feature texts and FeatureRule values, in
 * both directions. One shared table drives two tests: the first parses each text and compares its
 * encoded blob with that of the expected rule, the second formats each accepted rule and parses
 * the result again. Smaller tables in the other tests pin the cutting into pieces, the exact text
 * the formatter writes, the rules it refuses and the texts that must come back unchanged.
 */
#include "database/server_feature.h"

#include "database/amf_database.h"
#include "database/update_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

// One row of the shared table. A row expecting nullopt is used by the parsing test alone, since it
// has no rule to format.
struct TextCase {
  int16_t code;
  std::string text;
  std::optional<FeatureRule> expected;  // nullopt: the feature is refused
};

// "x|12|" is cut into two pieces and so gives the empty ZipEntry; "x|12||" has a third, empty
// piece. In ConstantString, a lone "\|" leaves the backslash with no next piece to join, so it
// stays, while "\||" joins it to an empty piece and gives "|". Among the refused codes, 1001 is
// 17385 without the server bit, 0x4000 is that bit with type 0, and -15383 is 17385 with the sign
// bit of an int16_t set.
const TextCase kTextCases[] = {
    // Pieces.
    {17385, "a|b|", PackageName{{"a", "b"}}},
    {17385, "a||b", PackageName{{"a", "", "b"}}},
    {17385, "", PackageName{}},
    {17385, "|", PackageName{{""}}},
    {17385, "a||", PackageName{{"a", ""}}},
    {17386, "ABCDEF|0123", CertMd5{{"ABCDEF", "0123"}}},
    {17388, "Lcom/a/|Lcom/b/", ClassPrefix{{"Lcom/a/", "Lcom/b/"}}},
    {17389, "/Pay;", ClassSuffix{{"/Pay;"}}},
    // atoi numbers.
    {17387, "12| \t-7|+3x|x3||-", ApkSize{{12, -7, 3, 0, 0, 0}}},
    {17387, "2147483647|-2147483648|99999999999|-99999999999",
     ApkSize{{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}}},
    // ZipEntry: exactly three pieces.
    {17390, "x|*|3F2A", ZipEntry{"x", -1, "3F2A"}},
    {17390, "x|12|", ZipEntry{}},
    {17390, "x|12", ZipEntry{}},
    {17390, "x|12||", ZipEntry{"x", 12, ""}},
    {17390, "a|b|c|d", ZipEntry{}},
    {17390, "x|**|*", ZipEntry{"x", 0, "*"}},
    {17390, "x| 40000k|c", ZipEntry{"x", 40000, "c"}},
    // ConstantString: re-join across escaped separators, then unescape.
    {17391, "one\\|two|three", ConstantString{{"one|two", "three"}}},
    {17391, "a\\\\b|c", ConstantString{{"a\\b", "c"}}},
    {17391, "end\\", ConstantString{{"end\\"}}},
    {17391, "\\|", ConstantString{{"\\"}}},
    {17391, "\\||", ConstantString{{"|"}}},
    {17391, "\\|||", ConstantString{{"|", ""}}},
    {17391, "a\\||b", ConstantString{{"a|", "b"}}},
    {17391, "x\\y\\|z", ConstantString{{"xy|z"}}},
    {17391, "|a", ConstantString{{"", "a"}}},
    // ApkVersion ranges.
    {17392, "10-20|30", ApkVersion{{10, 30}, {20, 0}}},
    {17392, "1-2-3|-5|7-", ApkVersion{{1, 0, 7}, {2, 5, 0}}},
    {17392, "", ApkVersion{}},
    // MinClassSuffix: a positive minCount, then the suffixes.
    {17393, "2|a|b|c", MinClassSuffix{2, {"a", "b", "c"}}},
    {17393, "1", MinClassSuffix{1, {}}},
    {17393, "0|a|b", std::nullopt},
    {17393, "-1|a", std::nullopt},
    {17393, "x|a", std::nullopt},
    {17393, "", std::nullopt},
    {17394, "AB|cd", PackageSha256{{"AB", "cd"}}},
    {17395, "ef", DexSha256{{"ef"}}},
    // Codes that are not server codes.
    {1001, "a", std::nullopt},
    {17384, "a", std::nullopt},
    {17396, "a", std::nullopt},
    {0x4000, "a", std::nullopt},
    {-15383, "a", std::nullopt},
};

// Every '|' ends a piece, except a last one; the count of the update limits agrees.
TEST(ServerFeatureTest, TextIsCutAtEveryBarButTheLast) {
  using Pieces = std::vector<std::string>;
  const struct {
    // A std::string built with an explicit length lets the last case hold a NUL byte: "a\0|b" is 4
    // bytes, and its first piece is the 2 bytes "a\0".
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a|", {"a"}},
      {"|", {""}},
      {"||", {"", ""}},
      {"|a", {"", "a"}},
      {"a||b", {"a", "", "b"}},
      {"a||", {"a", ""}},
      {"a\\|b", {"a\\", "b"}},
      {std::string("a\0|b", 4), {std::string("a\0", 2), "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitFeatureText(c.text), c.pieces);
    // The count works on the raw text as the cutting does: "a\|b" counts as 2 pieces, although a
    // ConstantString would join them into one.
    EXPECT_EQ(featurePieceCount(c.text), c.pieces.size());
  }
}

TEST(ServerFeatureTest, EveryTextFormGivesItsRecordAndBlob) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(std::to_string(c.code) + " '" + c.text + "'");
    EXPECT_EQ(parseServerFeature(c.code, c.text), c.expected);
    // Both blobs start with the same marker byte. A refused feature must leave just that byte, and
    // an accepted one must end up with what encodeFeatureRule makes from the same start.
    Bytes blob = {0xEE};
    bool ok = encodeServerFeature(c.code, c.text, blob);
    ASSERT_EQ(ok, c.expected.has_value());
    Bytes expectedBlob = {0xEE};
    if (c.expected) {
      ASSERT_EQ(encodeFeatureRule(*c.expected, expectedBlob), kDbOk);
    }
    EXPECT_EQ(blob, expectedBlob);
  }
}

// Rules are compared here, not texts, because several texts can give one rule: "a|b|" parses to
// the same names as "a|b".
TEST(ServerFeatureTest, EveryRecordOfATextGoesBackToTheSameRecord) {
  for (const TextCase& c : kTextCases) {
    // Without this skip, the dereference of an empty optional below would be undefined.
    if (!c.expected) continue;
    SCOPED_TRACE(std::to_string(c.code) + " '" + c.text + "'");
    VirusFeature text;
    ASSERT_EQ(formatServerFeature(*c.expected, text), kDbOk);
    EXPECT_EQ(text.code, c.code);
    EXPECT_EQ(parseServerFeature(text.code, text.text), c.expected);
  }
}

// A last empty piece needs an extra bar: {"a", ""} becomes "a||", since "a|" would read back as
// "a" alone. The high bound is written even when it is 0, and a backslash is doubled even at the
// very end.
TEST(ServerFeatureTest, FormattedTextsHaveTheServerForm) {
  struct Case {
    FeatureRule rule;
    const char* text;
  };
  const Case cases[] = {
      {PackageName{{"a", "b"}}, "a|b"},
      {PackageName{{"a", ""}}, "a||"},
      {PackageName{{""}}, "|"},
      {ApkSize{{12, -7}}, "12|-7"},
      {ZipEntry{"x", -1, "3F2A"}, "x|*|3F2A"},
      {ZipEntry{"x", 12, ""}, "x|12||"},
      {ConstantString{{"one|two", "three"}}, "one\\|two|three"},
      {ConstantString{{"a\\b", "end\\"}}, "a\\\\b|end\\\\"},
      {ApkVersion{{10, 30}, {20, 0}}, "10-20|30-0"},
      {MinClassSuffix{2, {"a", "b", "c"}}, "2|a|b|c"},
      {PackageSha256{{"AB", "cd"}}, "AB|cd"},
      {DexSha256{{"ef"}}, "ef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VirusFeature out;
    ASSERT_EQ(formatServerFeature(c.rule, out), kDbOk);
    EXPECT_EQ(out.code, featureType(c.rule) + kServerCodeBit);
    EXPECT_EQ(out.text, c.text);
  }
}

// Each rule would change on the way back. For example {"a\", "b"} would be written "a\\|b"; its
// first piece ends in a backslash, so parsing would join the two into the single string "a\|b". A
// low bound of -5 would start the text with '-', which parsing takes as low 0.
TEST(ServerFeatureTest, RulesNoTextCanGiveBackAreRefused) {
  struct Case {
    const char* name;
    FeatureRule rule;
  };
  const Case cases[] = {
      {"name holding a separator", PackageName{{"a|b"}}},
      {"zip entry name holding a separator", ZipEntry{"a|b", 1, "c"}},
      {"constant string ending in a backslash, not last", ConstantString{{"a\\", "b"}}},
      {"negative low bound", ApkVersion{{-5}, {3}}},
      {"negative high bound", ApkVersion{{1}, {-3}}},
      {"lows and highs of different lengths", ApkVersion{{1, 2}, {3}}},
      {"minCount zero", MinClassSuffix{0, {"a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from recognisable values shows a formatter that writes the code or the text before
    // it finds out that it must fail.
    VirusFeature out{7, "untouched"};
    EXPECT_EQ(formatServerFeature(c.rule, out), kDbFailed);
    EXPECT_EQ(out, (VirusFeature{7, "untouched"}));
  }
}

// These texts are already in the form the formatter writes, so they must return unchanged. A
// looser text such as "30" for ApkVersion would come back as "30-0" and does not belong here.
TEST(ServerFeatureTest, CanonicalTextsSurviveTextToRecordToText) {
  const std::pair<int16_t, const char*> texts[] = {
      {17385, "com.a|com.b"}, {17386, "ABC"},         {17387, "1|-2|3"},
      {17388, "La/|Lb/"},     {17389, "/X;"},         {17390, "x|*|3F2A"},
      {17391, "p\\|q|r\\\\"}, {17392, "10-20|30-40"}, {17393, "3|/A;|/B;"},
  };
  for (const auto& [code, text] : texts) {
    SCOPED_TRACE(text);
    std::optional<FeatureRule> rule = parseServerFeature(code, text);
    ASSERT_TRUE(rule.has_value());
    VirusFeature out;
    ASSERT_EQ(formatServerFeature(*rule, out), kDbOk);
    EXPECT_EQ(out.code, code);
    EXPECT_EQ(out.text, text);
  }
}

}  // namespace
}  // namespace kiln
