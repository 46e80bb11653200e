/*
 * Feeds the rule checks with files of a single record and a single feature, built in memory
 * without any JSON. One test runs a table of texts against the expected warning code, the other
 * pins the full wording and shows that deletions are skipped.
 */
#include "cli/rule_check.h"

#include "database/malware_update.h"
#include "database/server_feature.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

RuleFile oneFeature(int32_t type, std::string text) {
  RuleFile rules;
  VirusInfo info;
  info.id = 7;
  info.action = kActionAddOrReplace;
  // The code carries kServerCodeBit as in a parsed rule file, so checkRuleFile gets back the bare
  // type when it subtracts the bit.
  info.features.push_back({static_cast<int16_t>(type + kServerCodeBit), std::move(text)});
  rules.records.push_back(info);
  return rules;
}

// Each rule that is accepted but can never match as written gets its warning; the forms that
// do match get none.
TEST(RuleCheck, EachSilentNonMatchIsNamed) {
  struct Case {
    int32_t type;
    const char* text;
    int code;  // 0: no warning
  };
  // Near misses stand beside the forms that match: a leading dot is wrong for a prefix (1004) but
  // fine for a suffix (1005).
  const Case cases[] = {
      {1004, "Lio/appium/settings/R$", kCheckDescriptorForm},
      {1005, "Lcom/x/Y;", kCheckDescriptorForm},
      {1009, "1|Lcom/x/Y;", kCheckDescriptorForm},
      {1004, ".hidden", kCheckNoClassStartsSo},
      {1004, "com..x", kCheckNoClassStartsSo},
      {1004, "io.appium.settings.R$", 0},
      {1005, ".SmsForwarder", 0},
      {1002, "2E:50:85:3F:26:F5:45:03:F0:43:BE:6D:6F:A0:19:8E", kCheckDigestColons},
      {1002, "2E50853F26F54503F043BE6D6FA0198", kCheckDigestLength},
      {1002, "2E50853F26F54503F043BE6D6FA0198E1234567", kCheckDigestLength},
      {1002, "2e50853f26f54503f043be6d6fa0198e", 0},
      {1006, "classes.dex", kCheckZipEntryParts},
      {1006, "classes.dex|12", kCheckZipEntryParts},
      {1006, "classes.dex|*|0x3f2a", kCheckZipEntryCrc},
      {1006, "classes.dex|*|00003f2a", kCheckZipEntryCrc},
      {1006, "classes.dex|big|3f2a", kCheckNotANumber},
      {1006, "classes.dex|*|*", 0},
      {1006, "res/a.png|120|3F2A", 0},
      {1001, "", kCheckEmptyText},
      {1007, "", kCheckEmptyText},
      {1001, "a||b", kCheckEmptyPiece},
      {1008, "9-1", kCheckReversedRange},
      {1008, "12", kCheckRangeWithoutHigh},
      {1008, "1-9|10-20", 0},
      {1003, "12k", kCheckNotANumber},
      {1009, "3|.A|.B", kCheckMinCountAboveList},
      {1009, "2|.A|.B", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
    const std::vector<RuleWarning> warnings = checkRuleFile(oneFeature(c.type, c.text));
    if (c.code == 0) {
      // The message is evaluated only on failure, when the list is not empty, so warnings[0]
      // exists.
      EXPECT_TRUE(warnings.empty()) << warnings[0].text;
      continue;
    }
    // ASSERT, because the lines below index the first warning and must not run on an empty list.
    ASSERT_FALSE(warnings.empty());
    // Only the first warning is compared, so a case does not notice further ones.
    EXPECT_EQ(warnings[0].code, c.code) << warnings[0].text;
    EXPECT_EQ(warnings[0].record, 1u);
    EXPECT_EQ(warnings[0].feature, 1u);
  }
}

TEST(RuleCheck, WarningsSayWhatToWrite) {
  const std::vector<RuleWarning> warnings =
      checkRuleFile(oneFeature(1004, "Lio/appium/settings/R$"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(describeWarning(warnings[0]),
            "record 1 (id 7), feature 1: ClassPrefix: \"Lio/appium/settings/R$\" is in DEX "
            "descriptor form; class names are matched dotted: write \"io.appium.settings.R$\"");
  // As an "add", this text would be warned about for its '/', so the empty result is due to the
  // action alone.
  RuleFile deletion = oneFeature(1004, "Lx/");
  deletion.records[0].action = kActionDelete;
  EXPECT_TRUE(checkRuleFile(deletion).empty());  // a delete's features are never read
}

}  // namespace
}  // namespace kiln
