#include "engine/string_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

TEST(StringTableTest, EqualStringsShareAnIdAcrossGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("key-" + std::to_string(i % 2500));
  texts.push_back("");
  texts.push_back(std::string("a\0b", 3));
  texts.push_back(std::string(300, 'x'));  // longer than the lengths the filter keeps apart
  StringTable table;
  std::vector<uint32_t> ids;
  for (const std::string& t : texts) ids.push_back(table.insert(t));
  EXPECT_EQ(table.size(), 2503u);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.find(texts[i]), ids[i]);
    EXPECT_EQ(table.key(ids[i]), texts[i]);
    if (i < 2500) {
      EXPECT_EQ(ids[i], ids[i + 2500]);
    }
  }
}

TEST(StringTableTest, OnlyEqualStringsAreFound) {
  const std::vector<std::string_view> keys = {"abc", "", std::string_view("a\0b", 3), "abcd"};
  const StringTable table(keys);
  const struct {
    std::string_view text;
    uint32_t id;
  } cases[] = {
      {"abc", 0},
      {"", 1},
      {std::string_view("a\0b", 3), 2},
      {"abcd", 3},
      {"ab", StringTable::kAbsent},
      {"abcde", StringTable::kAbsent},
      {"ABC", StringTable::kAbsent},
      {"a", StringTable::kAbsent},
      {std::string_view("abc\0", 4), StringTable::kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(table.find(c.text), c.id);
  }
  EXPECT_EQ(StringTable().find(""), StringTable::kAbsent);
}

}  // namespace
}  // namespace kiln
