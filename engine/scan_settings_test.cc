/*
 * Runs the settings parser over in-memory tables, so the result does not depend on the variables
 * of the process. optionsFrom applies a table to fresh ScanOptions, so a refused value shows up as
 * the default. The test of values already set fills its own options and calls applySettings
 * directly.
 */
#include "engine/scan_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kiln {
namespace {

using Table = std::map<std::string, std::string>;

// The lookup holds a reference to `table`, not a copy, so the table must outlive it. A table
// written inside the call, as in applySettings(lookupIn({...}), options), lives until that full
// statement ends, which is long enough. The returned text belongs to the map and stays valid while
// the map is unchanged.
SettingLookup lookupIn(const Table& table) {
  return [&table](const char* name) -> const char* {
    const auto found = table.find(name);
    return found == table.end() ? nullptr : found->second.c_str();
  };
}

ScanOptions optionsFrom(const Table& table) {
  ScanOptions options;
  applySettings(lookupIn(table), options);
  return options;
}

TEST(ScanSettingsTest, NothingSetGivesTheDefaults) {
  const ScanOptions options = optionsFrom({});
  EXPECT_EQ(options.apk.maxZipEntries, 65535u);
  EXPECT_EQ(options.apk.maxDexImages, 64u);
  EXPECT_EQ(options.apk.maxEntryBytes, 256u << 20);
  EXPECT_EQ(options.apk.maxTotalBytes, 256ull << 20);
  EXPECT_EQ(options.apk.maxNameBytes, 64ull << 20);
  EXPECT_FALSE(options.apk.strictFormats);
  EXPECT_TRUE(options.passphrase == defaultPassphrase());
}

// The documented variables: each names one limit of apkLimits().
TEST(ScanSettingsTest, EachDocumentedLimitHasItsVariable) {
  const std::map<std::string, std::string> documented = {
      {"max-entry-bytes", "AMSCAN_MAX_ENTRY_BYTES"},
      {"max-total-bytes", "AMSCAN_MAX_TOTAL_BYTES"},
      {"max-zip-entries", "AMSCAN_MAX_ZIP_ENTRIES"},
      {"max-directory-bytes", "AMSCAN_MAX_DIRECTORY_BYTES"},
      {"max-dex-images", "AMSCAN_MAX_DEX_IMAGES"},
      {"max-name-bytes", "AMSCAN_MAX_NAME_BYTES"}};
  std::map<std::string, std::string> found;
  for (const ApkLimit& limit : apkLimits()) {
    // Limits outside the table are passed over, so adding one does not fail this test. A
    // documented limit that is renamed or removed leaves `found` an entry short, and the
    // comparison fails.
    if (documented.count(std::string(limit.name)) != 0) {
      found[std::string(limit.name)] = limitVariable(limit);
    }
  }
  EXPECT_EQ(found, documented);
}

TEST(ScanSettingsTest, WellFormedValuesAreTakenOthersKeepTheDefault) {
  // The two settings of a row are judged apart: 99999999999 does not fit in 32 bits and is
  // refused, not truncated, while the "1" beside it still turns strict reading on. "1 " with its
  // trailing space is not exactly "1" and leaves it off.
  const struct {
    const char* maxEntry;  // nullptr: unset
    const char* strict;
    uint32_t expectedMax;
    bool expectedStrict;
  } cases[] = {{nullptr, nullptr, 256u << 20, false}, {"1000", "1", 1000, true},
               {"12x", "0", 256u << 20, false},       {"", "yes", 256u << 20, false},
               {"-5", "1 ", 256u << 20, false},       {"99999999999", "1", 256u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.maxEntry ? c.maxEntry : "unset") + "/" +
                 (c.strict ? c.strict : "unset"));
    Table table;
    // A null leaves the key out, so the lookup returns null; "" is stored and comes back as an
    // empty text. Unset and empty are thus tested as different inputs.
    if (c.maxEntry) table["AMSCAN_MAX_ENTRY_BYTES"] = c.maxEntry;
    if (c.strict) table["AMSCAN_STRICT_FORMATS"] = c.strict;
    const ScanOptions options = optionsFrom(table);
    EXPECT_EQ(options.apk.maxEntryBytes, c.expectedMax);
    EXPECT_EQ(options.apk.strictFormats, c.expectedStrict);
  }
}

TEST(ScanSettingsTest, EachLimitReachesItsField) {
  // 8589934592 is 2 to the 33rd, too large for 32 bits, so a narrowing on the way to maxTotalBytes
  // would show.
  const ScanOptions options = optionsFrom({{"AMSCAN_MAX_ZIP_ENTRIES", "7"},
                                           {"AMSCAN_MAX_DEX_IMAGES", "7"},
                                           {"AMSCAN_MAX_TOTAL_BYTES", "8589934592"},
                                           {"AMSCAN_MAX_NAME_BYTES", "7x"}});
  EXPECT_EQ(options.apk.maxZipEntries, 7u);
  EXPECT_EQ(options.apk.maxDexImages, 7u);
  EXPECT_EQ(options.apk.maxTotalBytes, 8ull << 30);  // a 64-bit limit takes a 64-bit value
  EXPECT_EQ(options.apk.maxNameBytes, 64ull << 20);  // malformed: the default stays
  // No variable names this limit, so a value written to the wrong field would show here.
  EXPECT_EQ(options.apk.maxEntryBytes, 256u << 20);
}

TEST(ScanSettingsTest, SettingsLeaveWhatIsAlreadySet) {
  // The starting values differ from the defaults, so a parser that reset a field on a malformed or
  // missing value would be caught. "0" does not switch strict reading off.
  ScanOptions options;
  options.apk.maxDexImages = 3;
  options.apk.strictFormats = true;
  options.passphrase = "given";
  applySettings(lookupIn({{"AMSCAN_STRICT_FORMATS", "0"}, {"AMSCAN_MAX_DEX_IMAGES", "x"}}),
                options);
  EXPECT_EQ(options.apk.maxDexImages, 3u);
  EXPECT_TRUE(options.apk.strictFormats);
  EXPECT_TRUE(options.passphrase == "given");
}

// The SDK the signer is chosen for: the newest known release unless AMSCAN_TARGET_SDK names
// another; the device's own, set after, wins.
TEST(ScanSettingsTest, TargetSdkFromTheVariableAndTheDevice) {
  // The rows 10000 and 10001 sit on either side of the upper bound: the first is taken, the second
  // leaves the default.
  const struct {
    const char* value;  // nullptr: unset
    uint32_t expected;
  } cases[] = {{nullptr, kNewestKnownSdk},
               {"28", 28},
               {"0", kNewestKnownSdk},
               {"", kNewestKnownSdk},
               {"30x", kNewestKnownSdk},
               {"10001", kNewestKnownSdk},
               {"10000", 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    Table table;
    if (c.value) table["AMSCAN_TARGET_SDK"] = c.value;
    EXPECT_EQ(optionsFrom(table).apk.targetSdk, c.expected);
  }
  ScanOptions options = optionsFrom({{"AMSCAN_TARGET_SDK", "30"}});
  // The device's 33 replaces the variable's 30; the refused 0 and -1 that follow must then leave
  // 33, not bring back 30.
  EXPECT_TRUE(setDeviceSdk(options, 33));
  EXPECT_EQ(options.apk.targetSdk, 33u);
  EXPECT_FALSE(setDeviceSdk(options, 0));  // the device's level unknown: the setting stays
  EXPECT_FALSE(setDeviceSdk(options, -1));
  EXPECT_EQ(options.apk.targetSdk, 33u);
}

// Compared without printing: a failure must not show a pass phrase.
TEST(ScanSettingsTest, PassphraseWhenSetAndNotEmpty) {
  const std::string builtIn(defaultPassphrase());
  // Without this check, the empty-variable cases below could not tell a fallback to the built-in
  // phrase from an empty phrase being accepted.
  EXPECT_FALSE(builtIn.empty());
  const Table set = {{"AMSCAN_PASSPHRASE", "another pass phrase"}};
  const Table empty = {{"AMSCAN_PASSPHRASE", ""}};
  EXPECT_TRUE(passphraseFromSettings(lookupIn({})) == builtIn);
  EXPECT_TRUE(passphraseFromSettings(lookupIn(set)) == "another pass phrase");
  EXPECT_TRUE(passphraseFromSettings(lookupIn(empty)) == builtIn);
  // applySettings tests the phrase for emptiness in its own code, apart from
  // passphraseFromSettings, so both paths are checked with the same tables.
  EXPECT_TRUE(optionsFrom(set).passphrase == "another pass phrase");
  EXPECT_TRUE(optionsFrom(empty).passphrase == builtIn);
}

}  // namespace
}  // namespace kiln
