/*
 * Checks the reversed order, the two sorts that drop repeats and the two merge passes, on written
 * cases and against slow reference answers. The passes rest on the orders: a position in them only
 * moves forward, so a list in the wrong order can lose hits without any error. Each pass therefore
 * gets lists sorted its own way and fills a fresh set, which is compared whole, so that a missing
 * hit and an extra one both fail.
 */
#include "engine/class_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kiln {
namespace {

using Strings = std::vector<std::string>;

TEST(ReversedLessTest, ComparesFromTheLastByteWithSignedBytes) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Pairs given both ways round catch a comparison that answers true twice, and equal texts must
  // give false; std::sort relies on both.
  const Case cases[] = {
      {"a.b.Foo", "x.Foo", true},  // fifth byte from the end: 'b' < 'x'
      {"x.Foo", "a.b.Foo", false},
      {"Foo", "a.Foo", true},  // an ending is the smaller
      {"a.Foo", "Foo", false},
      {"Foo", "Foo", false},
      {"", "a", true},
      {"a", "", false},
      {"", "", false},
      {"Foo", "Bar", true},   // 'o' < 'r'
      {"x\xC3", "xa", true},  // 0xC3 is negative as a signed byte
      {"xa", "x\xC3", false},
      {"\x7F", "\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(reversedLess(c.a, c.b), c.less);
  }
}

// Long texts are compared a word at a time: every place of a difference, in the words and in the
// bytes left before them, with bytes on both sides of the signed order's turn.
TEST(ReversedLessTest, LongTextsAgreeWithAByteAtATime) {
  // The end of b is tested first, so equal texts give false: with "Foo" twice, k reaches 3 and b
  // has run out.
  const auto byBytes = [](std::string_view a, std::string_view b) {
    for (size_t k = 0;; ++k) {
      if (k == b.size()) return false;
      if (k == a.size()) return true;
      const int x = static_cast<int8_t>(a[a.size() - 1 - k]);
      const int y = static_cast<int8_t>(b[b.size() - 1 - k]);
      if (x != y) return x < y;
    }
  };
  std::vector<std::string> texts;
  const std::string base = "com.example.app.MainActivityHolder";  // 34 bytes
  // Lengths around one and two groups of eight bytes; 34 is four groups and two bytes over. Each
  // text is an ending of the longer ones, so unchanged texts differ only in length.
  for (const size_t length : {7, 8, 9, 16, 17, 34}) {
    const std::string text = base.substr(base.size() - length);
    texts.push_back(text);
    for (size_t at = 0; at < length; ++at) {
      // As signed bytes these are 0, 127, -128 and -1. With the six unchanged texts this makes 6 +
      // 4 * 91 = 370 texts, compared in every ordered pair.
      for (const char c : {'\x00', '\x7F', '\x80', '\xFF'}) {
        std::string changed = text;
        changed[at] = c;
        texts.push_back(changed);
      }
    }
  }
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      ASSERT_EQ(reversedLess(a, b), byBytes(a, b)) << testing::PrintToString(a) << " "
                                                   << testing::PrintToString(b);
    }
  }
}

TEST(SortUniqueTest, SuffixesInReversedOrderWithoutRepeats) {
  Strings suffixes = {"Bar", "a.Foo", "Foo", "a.Foo", "Bar"};
  sortUniqueReversed(suffixes);
  // "Foo" is an ending of "a.Foo" and comes before it; "Bar" is last because its final 'r' is
  // above 'o'.
  EXPECT_EQ(suffixes, (Strings{"Foo", "a.Foo", "Bar"}));
}

TEST(SortUniqueTest, PrefixesInUnsignedByteOrderWithoutRepeats) {
  Strings prefixes = {"com.b.", "com.a.", "\xC3", "com.a.", "com", "com.a.b"};
  sortUniqueByBytes(prefixes);
  // 0xC3 counts as 195 here and sorts after 'c'; as a signed byte it would come first.
  EXPECT_EQ(prefixes, (Strings{"com", "com.a.", "com.a.b", "com.b.", "\xC3"}));
}

TEST(PrefixMergeTest, FindsEachPrefixThatSomeNameBeginsWith) {
  struct Case {
    const char* label;
    Strings prefixes, names, hits;
  };
  // The lists go to the pass as written, so a new case must already be in ascending byte order,
  // with no repeated prefix. In "nested prefixes" a single name has to serve three prefixes in
  // turn.
  const Case cases[] = {
      {"two packages",
       {"com.a.", "com.b.", "com.c."},
       {"com.a.X", "com.b.Y"},
       {"com.a.", "com.b."}},
      {"name equal to prefix", {"com.a.X"}, {"com.a.X"}, {"com.a.X"}},
      {"name shorter than prefix", {"com.a.X.Y"}, {"com.a.X"}, {}},
      {"nested prefixes", {"com", "com.a.", "com.a.b"}, {"com.a.bc"}, {"com", "com.a.", "com.a.b"}},
      {"names past every prefix", {"a.", "b."}, {"z.A", "z.B"}, {}},
      {"prefixes past every name", {"x.", "y."}, {"a.A", "b.B"}, {}},
      {"repeated names", {"a.", "b."}, {"a.A", "a.A", "b.B", "b.B"}, {"a.", "b."}},
      {"no names", {"a."}, {}, {}},
      {"high bytes sort last", {"a", "\xC3"}, {"a1", "\xC3\xA9"}, {"a", "\xC3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::set<std::string> hits;
    mergePrefixHits(c.prefixes, c.names, hits);
    EXPECT_EQ(Strings(hits.begin(), hits.end()), c.hits);
  }
}

TEST(SuffixMergeTest, FindsEachSuffixThatSomeNameEndsWith) {
  struct Case {
    const char* label;
    Strings suffixes, names, hits;
  };
  const Case cases[] = {
      {"one name, two suffixes", {"Bar", "FooBar"}, {"x.FooBar"}, {"Bar", "FooBar"}},
      {"name equal to suffix", {"a.Foo"}, {"a.Foo"}, {"a.Foo"}},
      {"name an ending of the suffix", {"a.Foo"}, {"Foo"}, {}},
      {"ending and longer name", {"Foo", "a.Foo", "Bar"}, {"Foo", "b.a.Foo"}, {"Foo", "a.Foo"}},
      {"no hit", {"Baz"}, {"a.Bar", "a.Foo"}, {}},
      {"empty suffix matches nothing", {"", "Foo"}, {"a.Foo"}, {"Foo"}},
      {"empty name matches nothing", {"Foo"}, {"", "a.Foo"}, {"Foo"}},
      {"negative byte sorts first", {"\xA9", "Foo"}, {"x\xA9", "a.Foo"}, {"Foo", "\xA9"}},
      // "Foo" is an ending of the suffix and sorts before "a.\xA9" "Foo"; it must be passed, not
      // taken as greater because 0 - (signed)0xA9 is positive.
      {"name that is an ending of a high-byte suffix",
       {"\xA9"
        "Foo"},
       {"Foo",
        "a.\xA9"
        "Foo"},
       {"\xA9"
        "Foo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Strings suffixes = c.suffixes, names = c.names;
    // Sorted here, so the cases above may list suffixes and names in any order.
    sortUniqueReversed(suffixes);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return reversedLess(a, b); });
    std::set<std::string> hits;
    mergeSuffixHits(suffixes, names, hits);
    // The set gives its strings back in plain byte order, so expected hits are written that way:
    // "Foo" before "\xA9", though the pass meets "\xA9" first.
    EXPECT_EQ(Strings(hits.begin(), hits.end()), c.hits);
  }
}

// Over short words of a small alphabet with bytes on both sides of 0x80, both passes find exactly
// what a check of every pair finds.
TEST(MergeTest, AgreesWithCheckingEveryPair) {
  // The fixed seed gives the same words on every run, so a failing round can be repeated.
  std::mt19937 random(20261222);
  auto word = [&](size_t maxLength) {
    // At least one byte long: starts_with and ends_with accept an empty affix, while the suffix
    // pass matches nothing with it, so the two answers would differ.
    std::string w(1 + random() % maxLength, 'a');
    // The remainder by 5 leaves out the literal's closing zero byte.
    for (char& ch : w) ch = "ab.\xA9\x80"[random() % 5];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    Strings names, affixes;
    for (int i = 0; i < 8; ++i) names.push_back(word(6));
    for (int i = 0; i < 8; ++i) affixes.push_back(word(3));

    std::set<std::string> wantPrefix, wantSuffix;
    for (const std::string& a : affixes) {
      for (const std::string& n : names) {
        if (n.starts_with(a)) wantPrefix.insert(a);
        if (n.ends_with(a)) wantSuffix.insert(a);
      }
    }

    Strings prefixes = affixes, byBytes = names;
    sortUniqueByBytes(prefixes);
    // std::string compares its bytes as unsigned, which is the order the prefix pass needs.
    // Repeated names stay in; only the affixes have to be unique.
    std::sort(byBytes.begin(), byBytes.end());
    std::set<std::string> gotPrefix;
    mergePrefixHits(prefixes, byBytes, gotPrefix);
    ASSERT_EQ(gotPrefix, wantPrefix) << "round " << round;

    Strings suffixes = affixes, reversed = names;
    sortUniqueReversed(suffixes);
    std::sort(reversed.begin(), reversed.end(),
              [](const std::string& a, const std::string& b) { return reversedLess(a, b); });
    std::set<std::string> gotSuffix;
    mergeSuffixHits(suffixes, reversed, gotSuffix);
    ASSERT_EQ(gotSuffix, wantSuffix) << "round " << round;
  }
}

}  // namespace
}  // namespace kiln
