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

// A table made with fewer filters finds exactly what a full one finds, across its growth.
TEST(StringTableTest, EveryChoiceOfFiltersFindsTheSameKeys) {
  for (const auto sifting :
       {StringTable::kNoFilter, StringTable::kHashFilter, StringTable::kBothFilters}) {
    SCOPED_TRACE(static_cast<int>(sifting));
    std::vector<std::string> texts;  // the table views them
    for (int i = 0; i < 6000; ++i) texts.push_back("key-" + std::to_string(i));
    StringTable table(sifting);
    for (uint32_t i = 0; i < 3000; ++i) EXPECT_EQ(table.insert(texts[i]), i);
    EXPECT_TRUE(table.valid());
    for (int i = 0; i < 6000; ++i) {
      const std::string& text = texts[static_cast<size_t>(i)];
      const char* end = text.data() + text.size();  // no bytes past the text: read as find reads
      const uint32_t want = i < 3000 ? static_cast<uint32_t>(i) : StringTable::kAbsent;
      ASSERT_EQ(table.find(text), want);
      ASSERT_EQ(table.findWithin(text, end), want);
      if (i < 3000) {
        ASSERT_TRUE(table.mayStartWith(StringTable::firstWordOf(text)));
      }
    }
  }
}

// Keys that differ only in the case of ASCII letters are one key, kept in its first form.
TEST(StringTableTest, FoldedKeysIgnoreTheCaseOfLetters) {
  StringTable table(StringTable::hashFolded, StringTable::kNoFilter);
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("AbCdEf0123456789-" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(table.insertFolded(keys[i]), i);
  EXPECT_EQ(table.insertFolded("abcdef0123456789-7"), 7u);
  EXPECT_EQ(table.insertFolded("ABCDEF0123456789-7"), 7u);
  EXPECT_EQ(table.size(), keys.size());
  EXPECT_EQ(table.key(7), "AbCdEf0123456789-7");
  const struct {
    std::string_view lower;
    uint32_t id;
  } cases[] = {
      {"abcdef0123456789-0", 0},
      {"abcdef0123456789-1999", 1999},
      {"abcdef0123456789-2000", StringTable::kAbsent},
      {"abcdef0123456789-", StringTable::kAbsent},
      {"abcdef0123456789_0", StringTable::kAbsent},  // '_' is not '-' in any case
      {"", StringTable::kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower));
    EXPECT_EQ(table.findFolded(c.lower), c.id);
  }
  // Only ASCII letters fold: bytes above 0x7F are compared as they are.
  StringTable high(StringTable::hashFolded);
  EXPECT_EQ(high.insertFolded("\xC3\x89"), 0u);
  EXPECT_EQ(high.insertFolded("\xC3\xA9"), 1u);
  EXPECT_EQ(high.findFolded("\xC3\xA9"), 1u);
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
