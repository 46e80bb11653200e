#include "engine/string_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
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
    EXPECT_TRUE(table.mayStartWith(StringTable::firstWordOf(texts[i])));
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

// The first-word filter lets every key's first word through (above) and keeps most others out:
// some 1% at a few thousand keys, some 5% at 300000, where its size is capped and it is fuller.
TEST(StringTableTest, FirstWordFilterRefusesMostOtherWords) {
  std::mt19937_64 random(7);
  for (const size_t keys : {5000, 300000}) {
    SCOPED_TRACE(keys);
    std::vector<std::string> texts(keys, std::string(8, '\0'));
    for (std::string& t : texts) {
      const uint64_t word = random();
      std::memcpy(t.data(), &word, sizeof word);
    }
    const StringTable table(std::vector<std::string_view>(texts.begin(), texts.end()));
    size_t through = 0;
    for (int i = 0; i < 10000; ++i) through += table.mayStartWith(random()) ? 1 : 0;
    EXPECT_LT(through, keys < 300000 ? 250u : 800u);
  }
}

// The whole-word reading past a text sees only the text's bytes: any bytes after it, any length
// (around the word and round boundaries), any room left before the end of the buffer.
TEST(StringTableTest, ReadingPastTheTextFindsTheSameKeys) {
  std::string buffer(80, 'k');
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>("ab\0\x80\xff"[i % 5]);
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 40; ++n) keys.push_back(buffer.substr(3, n));
  const StringTable table(std::vector<std::string_view>(keys.begin(), keys.end()));
  const char* end = buffer.data() + buffer.size();
  for (size_t start = 0; start <= 5; ++start) {
    for (size_t n = 0; start + n <= buffer.size(); ++n) {
      const std::string_view text(buffer.data() + start, n);
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(n));
      ASSERT_EQ(hashBytesWithin(text, end), hashBytes(text));
      ASSERT_EQ(table.findWithin(text, end), table.find(text));
    }
  }
}

}  // namespace
}  // namespace kiln
