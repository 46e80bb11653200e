/*
 * Runs chooseVerdict over a table of small record lists, built from category and priority pairs,
 * and compares the position it picks. fillVerdict is checked against a whole expected result.
 */
#include "engine/verdict.h"

#include "tools/fixtures/scan_fixture.h"  // printers of the compared results

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kiln {
namespace {

// Records with the given categories and priorities, at positions 0, 1, ...
std::vector<MalwareRecord> records(const std::vector<std::pair<int32_t, int32_t>>& cats) {
  std::vector<MalwareRecord> out;
  for (const auto& [category, priority] : cats) {
    MalwareRecord r;
    // Ids start at 100 so that none equals a position in these short lists: an id returned in
    // place of a position would fail.
    r.id = static_cast<int32_t>(out.size()) + 100;
    r.category = category;
    r.priority = priority;
    out.push_back(r);
  }
  return out;
}

TEST(ChooseVerdictTest, PrefersCategoryThreeThenTwoThenSevenThenOther) {
  struct Case {
    const char* label;
    std::vector<std::pair<int32_t, int32_t>> records;  // category, priority
    std::vector<size_t> matching;
    std::optional<size_t> chosen;
  };
  // In "category 2 over 7" the backward walk gives positions 2, 1 for category 2 and 3, 0 for
  // category 7, so 2 is chosen although 3 matched too. With negative priorities the search starts
  // from position 1 (-7), not from zero, and moves to 0 because -1 is greater.
  const Case cases[] = {
      {"nothing matched", {{3, 0}}, {}, std::nullopt},
      {"category 3 over all others", {{3, 0}, {2, 0}, {7, 0}, {1, 0}}, {0, 1, 2, 3}, 0},
      {"category 2 over 7", {{7, 0}, {2, 0}, {2, 0}, {7, 0}}, {0, 1, 2, 3}, 2},
      {"category 7 over other", {{1, 0}, {7, 0}, {5, 0}}, {0, 1, 2}, 1},
      {"other: the highest position", {{1, 0}, {5, 0}, {0, 0}}, {0, 1, 2}, 2},
      {"category 3: greatest priority", {{3, 1}, {3, 9}, {3, 4}}, {0, 1, 2}, 1},
      {"category 3: equal priority keeps the higher position", {{3, 5}, {3, 5}}, {0, 1}, 1},
      {"category 3: negative priorities", {{3, -1}, {3, -7}}, {0, 1}, 0},
      {"priority counts only among category 3", {{2, 99}, {3, 0}}, {0, 1}, 1},
      {"only matched records count", {{3, 0}, {2, 0}}, {1}, 1},
      {"a position past the records is ignored", {{2, 0}}, {0, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(chooseVerdict(records(c.records), c.matching), c.chosen);
  }
}

TEST(FillVerdictTest, CopiesTheReportedFieldsAndLeavesTheRequest) {
  MalwareRecord r;
  r.id = 42;
  // number1, number3 and priority are not copied; their values differ from number4's, so a mix-up
  // with it would show.
  r.number1 = 1;
  r.category = 3;
  r.number3 = 3;
  r.number4 = 4;
  r.text5 = "five";
  r.text6 = "six";
  r.text8 = "eight";
  r.priority = 9;
  r.text10 = "ten";
  AvScanResult result;
  // Set before the call: a fillVerdict that replaced the whole result would lose it.
  result.apkKey.packageName = "p";
  fillVerdict(r, result);
  AvScanResult want;
  want.apkKey.packageName = "p";
  want.category = 3;
  want.text8 = "eight";
  want.text6 = "six";
  want.number4 = 4;
  want.virusId = 42;
  want.text5 = "five";
  want.text10 = "ten";
  EXPECT_EQ(result, want);
}

}  // namespace
}  // namespace kiln
