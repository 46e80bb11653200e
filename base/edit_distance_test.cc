#include "base/edit_distance.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace kiln {
namespace {

TEST(EditDistanceTest, CountsEachKindOfEditOnce) {
  struct Case {
    std::string_view a, b;
    size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"scan", "scan", 0},
      {"sacn", "scan", 1},   // one swap of neighbours
      {"scn", "scan", 1},    // one insertion
      {"sccan", "scan", 1},  // one deletion
      {"scam", "scan", 1},   // one substitution
      {"max-entry-byte", "max-entry-bytes", 1},
      {"ca", "abc", 3},  // a swap is not followed by more edits of it
      {"kitten", "sitting", 3},
      {std::string_view("a\0b", 3), "ab", 1},  // every byte counts, zero bytes too
      {"Scan", "scan", 1},                     // exact bytes, no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(editDistance(c.a, c.b), c.distance);
    EXPECT_EQ(editDistance(c.b, c.a), c.distance);
  }
}

TEST(EditDistanceTest, NearestWordIsTheClosestNearEnoughCandidate) {
  constexpr std::array<std::string_view, 6> kOptions = {
      "max-entry-bytes", "max-total-bytes", "max-zip-entries", "json", "db", "detected-only"};
  struct Case {
    std::string_view word, nearest;
  };
  const Case cases[] = {
      {"max-entry-byte", "max-entry-bytes"},
      {"max-totl-bytes", "max-total-bytes"},
      {"jsno", "json"},
      {"dv", "db"},      // a short word: one edit is allowed
      {"xy", ""},        // two edits of two bytes are a different word
      {"detected", ""},  // five bytes missing of thirteen: too far
      {"json", ""},      // the word itself is no suggestion
      {"quiet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearestWord(c.word, kOptions), c.nearest);
  }
}

TEST(EditDistanceTest, NearestWordTakesTheFirstOfEqualDistance) {
  constexpr std::array<std::string_view, 2> kWords = {"info", "into"};
  EXPECT_EQ(nearestWord("inzo", kWords), "info");
}

}  // namespace
}  // namespace kiln
