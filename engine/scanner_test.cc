/*
 * Drives a Scanner from the database file to the verdict, with rule records and generated packages
 * written into a temporary directory. Records go to disk first, initialize() turns them into the
 * index of rules and search lists, and scanPackage() matches a request and its package against
 * that index. A later write to the database has no effect on a scanner until initialize() runs
 * again. Most expectations compare a whole verdict or the id of the winning record; the others
 * look at the index itself, or at the report of what was read from the package.
 */
#include "engine/scanner.h"

#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "engine/plain_scan.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::TempDir;
using testing::PackageContents;
using testing::serverFeature;
using testing::virusInfo;
using Strings = std::vector<std::string>;

// A record written directly, for rules the server's text form cannot express.
MalwareRecord recordOf(int32_t id, int32_t category, const std::vector<FeatureRule>& rules) {
  // Keeps the order of the rules: features[i] is the encoding of rules[i], so a test that appends
  // a raw header to a one-rule record knows it as slot 1. A rule that cannot be encoded fails the
  // test through EXPECT_EQ, but the record is still returned with that header in it.
  MalwareRecord r;
  r.id = id;
  r.category = category;
  r.text5 = "name-" + std::to_string(id);
  for (const FeatureRule& rule : rules) {
    FeatureHeader h;
    h.type = featureType(rule);
    EXPECT_EQ(encodeFeatureRule(rule, h.blob), kDbOk);
    r.features.push_back(h);
  }
  return r;
}

// The defaults matter to the scan: an empty certificate makes it compute the digest from the
// package, and an empty path leaves no package to open, so that rules on the request alone can
// match.
ApkKey requestOf(std::string name, std::string cert = "", int32_t version = 0, int32_t size = 0,
                 std::string path = "") {
  ApkKey k;
  k.packageName = std::move(name);
  k.certMd5 = std::move(cert);
  k.versionCode = version;
  k.apkSize = size;
  k.apkPath = std::move(path);
  return k;
}

// GoogleTest builds a new object for each test, so each has its own directory member. Within one
// test dbPath() stays the same, and load() and scan() start the database anew there: records of an
// earlier call are gone, which lets loops reuse the same ids.
class ScannerTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return dir_.file("amf.db"); }

  // A scanner initialised over a database holding `infos`.
  void load(Scanner& scanner, const std::vector<VirusInfo>& infos) {
    // ASSERT needs a function returning void, and when it fails it leaves only load(), not the
    // calling test. The caller then goes on with a scanner that may have no index, so the first
    // failure printed is the one to read.
    ASSERT_EQ(testing::createDatabase(dbPath(), infos), kDbOk);
    ASSERT_TRUE(scanner.initialize().ok());
  }

  AvScanResult scan(const std::vector<VirusInfo>& infos, const ApkKey& request) {
    // A new scanner for each call keeps rules and settings of one case out of the next. The return
    // value is expected to be 0 with or without a match, so only the result tells whether a record
    // was found.
    Scanner scanner(dbPath(), ScanOptions());
    load(scanner, infos);
    AvScanResult result;
    EXPECT_EQ(scanner.scanPackage(request, result), 0);
    return result;
  }

  std::string package(const std::string& name, const PackageContents& contents) {
    std::string path = dir_.file(name);
    // The text "error" is the failure sign because the return value otherwise carries data: for a
    // signed package it is the certificate digest.
    EXPECT_NE(testing::writePackage(path, contents), "error");
    return path;
  }

  TempDir dir_;
};

// A database without records is a successful load with empty lists, not a load error.
TEST_F(ScannerTest, EmptyDatabaseGivesEmptyIndex) {
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {});
  EXPECT_TRUE(plainRules(scanner.records()).empty());
  EXPECT_TRUE(plainLists(scanner.records()).classPrefixes.empty());
  EXPECT_TRUE(plainLists(scanner.records()).classSuffixes.empty());
  EXPECT_TRUE(plainLists(scanner.records()).constantStrings.empty());
}

TEST_F(ScannerTest, LoadFailuresGiveTheLoaderCodeAndKeepTheIndex) {
  Scanner missing(dir_.file("absent.db"), ScanOptions());
  // A file that cannot be opened gives the system error number along with the code, so the
  // comparison covers both parts of the result.
  EXPECT_EQ(missing.initialize(), DbLoadResult(DbLoadError::kCannotOpen, ENOENT));
  EXPECT_TRUE(plainRules(missing.records()).empty());

  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.a.")})});
  // The ten bytes replace a good database, so this load gets past the opening and fails later. The
  // rules, the search lists and the database object must all still be those of the first load.
  fixtures::writeFile(dbPath(), "0123456789");
  EXPECT_EQ(scanner.initialize().error(), DbLoadError::kNoBody);
  ASSERT_EQ(plainRules(scanner.records()).size(), 1u);
  EXPECT_EQ(plainLists(scanner.records()).classPrefixes, Strings{"com.a."});
  EXPECT_EQ(scanner.database().records.size(), 1u);

  // A scan after the failed reload shows that the kept index still works as a whole: com.a.X is
  // found through the old prefix com.a. and the old record is reported.
  ApkKey request;
  request.apkPath = package("a.apk", {.classes = {"com.a.X"}});
  AvScanResult result;
  scanner.scanPackage(request, result);
  EXPECT_EQ(result.virusId, 1);
}

TEST_F(ScannerTest, SecondInitializeRebuildsTheIndex) {
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3, {serverFeature(ConstantString::kType, "x")})});
  // writeDatabase adds to the file, unlike createDatabase: record 1 stays and record 2 joins it.
  ASSERT_EQ(
      testing::writeDatabase(dbPath(), {virusInfo(2, 3,
                                                  {serverFeature(ConstantString::kType, "y"),
                                                   serverFeature(ClassSuffix::kType, "Foo")})}),
      kDbOk);
  ASSERT_TRUE(scanner.initialize().ok());
  // Two records show a rebuild. Had the second load appended to the first index, there would be
  // three sets of rules, 1 from the first load and 2 from the second, and the constants would read
  // x, x, y.
  ASSERT_EQ(plainRules(scanner.records()).size(), 2u);
  EXPECT_EQ(plainRules(scanner.records())[0].size(), 1u);
  EXPECT_EQ(plainRules(scanner.records())[1].size(), 2u);
  EXPECT_EQ(plainLists(scanner.records()).constantStrings, (Strings{"x", "y"}));
  EXPECT_EQ(plainLists(scanner.records()).classSuffixes, Strings{"Foo"});
}

TEST_F(ScannerTest, ListsAreSortedAndMergedAcrossRecords) {
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3,
                           {serverFeature(ClassPrefix::kType, "com.b.|com.a."),
                            serverFeature(ConstantString::kType, "k2|k1"),
                            serverFeature(ClassSuffix::kType, "Bar|a.Foo")}),
                 virusInfo(2, 3,
                           {serverFeature(ClassPrefix::kType, "com.a."),
                            serverFeature(MinClassSuffix::kType, "5|Foo|Bar"),
                            serverFeature(ConstantString::kType, "k2|k1")})});
  // The prefix com.a. is in both records but is listed once, and the sorting puts it before com.b.
  // although the first record names it second.
  EXPECT_EQ(plainLists(scanner.records()).classPrefixes, (Strings{"com.a.", "com.b."}));
  // Suffixes are ordered by their text read from the end: ooF, ooF.a, raB. A plain sort would give
  // Bar, Foo, a.Foo. Those of the minimum rule share this list, so Foo comes from "5|Foo|Bar" and
  // Bar, named by both records, is kept once.
  EXPECT_EQ(plainLists(scanner.records()).classSuffixes, (Strings{"Foo", "a.Foo", "Bar"}));
  // Constant strings are neither sorted nor merged: each record's strings follow in the order of
  // its rule, repeats included.
  EXPECT_EQ(plainLists(scanner.records()).constantStrings, (Strings{"k2", "k1", "k2", "k1"}));
  ASSERT_EQ(plainRules(scanner.records()).size(), 2u);
  for (const RecordRules& rules : plainRules(scanner.records())) {
    ASSERT_EQ(rules.size(), 3u);
    for (const RuleSlot& slot : rules) {
      ASSERT_TRUE(slot.rule.has_value());
      EXPECT_EQ(featureType(*slot.rule), slot.type);
    }
  }
}

// A rule that cannot be decoded must hold its place in the record. If its slot were dropped,
// records 1 and 2 would be left with a package name rule that matches "p", and a category 3 record
// would win over record 3.
TEST_F(ScannerTest, SlotWithoutRuleKeepsItsTypeAndItsRecordNeverMatches) {
  AmfDatabase db;
  db.path = dbPath();
  db.records.push_back(recordOf(1, 3, {PackageName{{"p"}}}));
  // Two ways to an empty slot: here a type that gives no rule, and in the next record a known type
  // whose bytes do not decode. In both the slot keeps the type from the header.
  db.records[0].features.push_back(FeatureHeader{1234, Bytes{1, 2, 3}});
  db.records.push_back(recordOf(2, 3, {PackageName{{"p"}}}));
  db.records[1].features.push_back(FeatureHeader{PackageName::kType, Bytes{0x08, 0x0C}});
  db.records.push_back(recordOf(3, 2, {PackageName{{"p"}}}));
  // The default passphrase is needed here because a scanner with default options deciphers with
  // it; another one would make initialize() fail.
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);

  Scanner scanner(dbPath(), ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());
  ASSERT_EQ(plainRules(scanner.records()).size(), 3u);
  ASSERT_EQ(plainRules(scanner.records())[0].size(), 2u);
  EXPECT_EQ(plainRules(scanner.records())[0][1].type, 1234);
  EXPECT_FALSE(plainRules(scanner.records())[0][1].rule.has_value());
  EXPECT_EQ(plainRules(scanner.records())[1][1].type, PackageName::kType);
  EXPECT_FALSE(plainRules(scanner.records())[1][1].rule.has_value());

  ApkKey request;
  request.packageName = "p";
  AvScanResult result;
  scanner.scanPackage(request, result);
  EXPECT_EQ(result.virusId, 3);  // the category-3 records both hold an empty slot
}

// One record with one rule against a generated package: the rule's own condition decides.
TEST_F(ScannerTest, EachRuleKindMatchesAndFails) {
  // The text is 7 bytes long, so a zip entry rule with size 7 holds and one with size 8 fails. The
  // checksum is worked out from the same bytes, which keeps the rule text and the entry in step.
  const fixtures::Bytes payload = fixtures::bytesOf("payload");
  const std::string crc = crcText(fixtures::crc32Of(payload));
  struct Case {
    std::string label;
    int32_t type;
    std::string text;
    PackageContents contents;
    ApkKey request;
    bool matches;
  };
  // Name, certificate, version and size rules are compared with these values of the request, not
  // with what the generated package contains. The certificate is given, so no digest is computed
  // in its place.
  const ApkKey base = requestOf("com.x", "ABCDEF", 30, 2000);
  auto with = [&](auto change) {
    ApkKey k = base;
    change(k);
    return k;
  };
  // In lists split by a bar one hit is enough, and names, certificates and constants must be equal
  // as a whole: "abcde" does not match ABCDEF. Version bounds are inclusive, so 30 is in 30-40 and
  // in 20-30. A zip entry rule reads name, size and checksum, with a star for any value. A minimum
  // rule counts the listed suffixes that hit, not the classes: "2|A|A" reaches 2 with the single
  // class x.A.
  const std::vector<Case> cases = {
      {"package name listed", PackageName::kType, "a|com.x", {}, base, true},
      {"package name differs", PackageName::kType, "com.x.y|com", {}, base, false},
      {"certificate ignoring case", CertMd5::kType, "00ff|abcdef", {}, base, true},
      {"certificate differs", CertMd5::kType, "abcde", {}, base, false},
      {"size listed", ApkSize::kType, "10|2000", {}, base, true},
      {"size differs", ApkSize::kType, "2001", {}, base, false},
      {"version at a low bound", ApkVersion::kType, "1-2|30-40", {}, base, true},
      {"version at a high bound", ApkVersion::kType, "20-30", {}, base, true},
      {"version outside the ranges", ApkVersion::kType, "31-40|1-29", {}, base, false},
      {"negative version",
       ApkVersion::kType,
       "-5",
       {},
       with([](ApkKey& k) { k.versionCode = -5; }),
       false},
      {"class prefix",
       ClassPrefix::kType,
       "org.|com.evil.",
       {.classes = {"com.evil.A", "com.good.B"}},
       base,
       true},
      {"class prefix absent",
       ClassPrefix::kType,
       "com.evil.",
       {.classes = {"com.good.B"}},
       base,
       false},
      {"class prefix without a dex", ClassPrefix::kType, "com.", {.withDex = false}, base, false},
      {"class suffix", ClassSuffix::kType, "Payload", {.classes = {"x.y.Payload"}}, base, true},
      {"class suffix absent",
       ClassSuffix::kType,
       "Payload",
       {.classes = {"x.PayloadX"}},
       base,
       false},
      {"zip entry any size and crc",
       ZipEntry::kType,
       "assets/p.bin|*|*",
       {.entries = {{"assets/p.bin", "payload"}}},
       base,
       true},
      {"zip entry size and crc",
       ZipEntry::kType,
       "assets/p.bin|7|" + crc,
       {.entries = {{"assets/p.bin", "payload"}}},
       base,
       true},
      {"zip entry wrong size",
       ZipEntry::kType,
       "assets/p.bin|8|*",
       {.entries = {{"assets/p.bin", "payload"}}},
       base,
       false},
      {"zip entry wrong crc",
       ZipEntry::kType,
       "assets/p.bin|*|1234",
       {.entries = {{"assets/p.bin", "payload"}}},
       base,
       false},
      {"zip entry absent",
       ZipEntry::kType,
       "assets/q.bin|*|*",
       {.entries = {{"assets/p.bin", "payload"}}},
       base,
       false},
      {"constant string",
       ConstantString::kType,
       "nope|http://evil.example",
       {.classes = {"a.B"}, .strings = {"http://evil.example", "zzz"}},
       base,
       true},
      {"constant string absent",
       ConstantString::kType,
       "http://evil",
       {.classes = {"a.B"}, .strings = {"http://evil.example"}},
       base,
       false},
      {"enough suffixes",
       MinClassSuffix::kType,
       "2|A|B|C",
       {.classes = {"x.A", "y.B"}},
       base,
       true},
      {"too few suffixes", MinClassSuffix::kType, "2|A|B|C", {.classes = {"x.A"}}, base, false},
      {"a suffix listed twice counts twice",
       MinClassSuffix::kType,
       "2|A|A",
       {.classes = {"x.A"}},
       base,
       true},
      {"no suffix hit at all", MinClassSuffix::kType, "1|Q", {.classes = {"x.A"}}, base, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    ApkKey request = c.request;
    // The index in the file name gives each case its own package, so a case never reads the
    // contents written for another.
    request.apkPath = package("p" + std::to_string(i) + ".apk", c.contents);
    const AvScanResult result = scan({virusInfo(7, 3, {serverFeature(c.type, c.text)})}, request);
    // The whole verdict is compared, not just the id. Category 0 stands for no match, as the id 7
    // is passed in both cases.
    EXPECT_EQ(result, testing::expectedVerdict(request, 7, c.matches ? 3 : 0));
  }
}

// Rules the server text form cannot carry: bounds lists of unequal length, a zero minimum.
TEST_F(ScannerTest, UnequalVersionListsAndZeroMinimumNeverMatchWithoutHits) {
  AmfDatabase db;
  db.path = dbPath();
  // The version 50 lies between 1 and 100, yet two low bounds against one high bound make the rule
  // fail. Record 4 has the same range with lists of equal length and holds. It is of category 7,
  // which ranks below 3 and 2, so a wrong match of record 1, 2 or 3 would take its place in the
  // verdict.
  db.records.push_back(recordOf(1, 3, {ApkVersion{{1, 2}, {100}}}));
  db.records.push_back(recordOf(2, 3, {MinClassSuffix{0, {"Q"}}}));
  db.records.push_back(recordOf(3, 2, {MinClassSuffix{0, {"Q"}}, PackageName{{"p"}}}));
  db.records.push_back(recordOf(4, 7, {ApkVersion{{1}, {100}}}));
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  Scanner scanner(dbPath(), ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());

  ApkKey request;
  request.packageName = "p";
  request.versionCode = 50;
  request.apkPath = package("a.apk", {.classes = {"x.A"}});
  AvScanResult result;
  scanner.scanPackage(request, result);
  EXPECT_EQ(result.virusId, 4);

  // With a suffix hit somewhere a minimum of 0 holds: record 2 (category 3) now matches.
  AmfDatabase more = db;
  // Suffix A hits the class x.A, but neither minimum rule lists it: a hit of another record's
  // suffix is enough for them. Record 3 ranks below record 2, and this new record of category 9
  // ranks last, so the answer is 2.
  more.records.push_back(recordOf(5, 9, {ClassSuffix{{"A"}}}));
  ASSERT_EQ(saveDatabase(more, defaultPassphrase()), kDbOk);
  ASSERT_TRUE(scanner.initialize().ok());
  AvScanResult again;
  scanner.scanPackage(request, again);
  EXPECT_EQ(again.virusId, 2);
}

TEST_F(ScannerTest, AllRulesOfARecordMustHold) {
  ApkKey request = requestOf("com.x");
  request.apkPath = package("a.apk", {.classes = {"com.a.X"}});
  // This rule holds in both scans with a prefix, so the prefix alone decides: com.b. is not in the
  // package and spoils the record, com.a. is and completes it.
  const auto pkg = serverFeature(PackageName::kType, "com.x");
  EXPECT_EQ(
      scan({virusInfo(1, 3, {pkg, serverFeature(ClassPrefix::kType, "com.b.")})}, request).virusId,
      0);
  EXPECT_EQ(
      scan({virusInfo(1, 3, {pkg, serverFeature(ClassPrefix::kType, "com.a.")})}, request).virusId,
      1);
  EXPECT_EQ(scan({virusInfo(1, 3, {})}, request).virusId, 0);  // an empty record never matches
}

TEST_F(ScannerTest, CategoryAndPriorityChooseTheReportedRecord) {
  const auto pkg = serverFeature(PackageName::kType, "p");
  const ApkKey request = requestOf("p");
  struct Case {
    const char* label;
    std::vector<VirusInfo> infos;
    int32_t id, category;
  };
  // The order is category 3, then 2, then 7, then the rest. Priority counts among records of
  // category 3: with 5, 9 and 1 the second record wins although the third comes later, and at 4
  // and 4 the later one wins. In the other groups the last match wins, so record 2 of category 2
  // beats both record 1 before it and record 3 of category 7 after it.
  const Case cases[] = {
      {"category 3 first",
       {virusInfo(1, 3, {pkg}), virusInfo(2, 2, {pkg}), virusInfo(3, 7, {pkg})},
       1,
       3},
      {"greatest priority among category 3",
       {virusInfo(1, 3, {pkg}, 5), virusInfo(2, 3, {pkg}, 9), virusInfo(3, 3, {pkg}, 1)},
       2,
       3},
      {"equal priority: the later record",
       {virusInfo(1, 3, {pkg}, 4), virusInfo(2, 3, {pkg}, 4)},
       2,
       3},
      {"categories 2 and 7: the latest of 2",
       {virusInfo(1, 2, {pkg}), virusInfo(2, 2, {pkg}), virusInfo(3, 7, {pkg})},
       2,
       2},
      {"7 before others", {virusInfo(1, 7, {pkg}), virusInfo(2, 5, {pkg})}, 1, 7},
      {"others: the latest", {virusInfo(1, 5, {pkg}), virusInfo(2, 1, {pkg})}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scan(c.infos, request), testing::unopenedVerdict(request, c.id, c.category));
  }
}

TEST_F(ScannerTest, UnopenablePackageIsStillMatchedByRequestRules) {
  // Record 1 would win by category, but its class prefix needs a DEX image and there is no file.
  // Record 2 rests on the request alone: the name is equal, the size is 99, and version 3 lies in
  // 1-5.
  const ApkKey request = requestOf("com.x", "", 3, 99, dir_.file("absent.apk"));
  const AvScanResult result = scan(
      {virusInfo(
           1, 3,
           {serverFeature(PackageName::kType, "com.x"), serverFeature(ClassPrefix::kType, "com.")}),
       virusInfo(2, 2,
                 {serverFeature(PackageName::kType, "com.x"), serverFeature(ApkSize::kType, "99"),
                  serverFeature(ApkVersion::kType, "1-5")})},
      request);
  EXPECT_EQ(result, testing::unopenedVerdict(request, 2, 2));
}

TEST_F(ScannerTest, CertificateDigestIsComputedOnlyWhenTheRequestHasNone) {
  const std::string apk = dir_.file("signed.apk");
  const std::string digest = testing::writePackage(apk, {.signedWithRsa = true});
  ASSERT_EQ(digest.size(), 32u);
  // The rule carries the digest in lower case, so the match also depends on a comparison that
  // ignores case.
  std::string lower = digest;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::vector<VirusInfo> infos = {virusInfo(1, 3, {serverFeature(CertMd5::kType, lower)}),
                                        virusInfo(2, 7, {serverFeature(CertMd5::kType, "GiVeN")})};

  ApkKey computed = requestOf("", "", 0, 0, apk);
  ApkKey withDigest = computed;
  withDigest.certMd5 = digest;
  EXPECT_EQ(scan(infos, computed), testing::expectedVerdict(withDigest, 1, 3));

  // No record matches: the computed digest is still echoed.
  EXPECT_EQ(scan({virusInfo(3, 3, {serverFeature(PackageName::kType, "other")})}, computed),
            testing::expectedVerdict(withDigest, 0, 0));

  // The package is still signed with the certificate of record 1, which would win by category if
  // the digest were computed. The answer is record 2, so a digest on the request replaces the one
  // in the file.
  ApkKey given = requestOf("", "given", 0, 0, apk);
  EXPECT_EQ(scan(infos, given), testing::expectedVerdict(given, 2, 7));

  // An unsigned package leaves the digest empty. The empty text matches neither certificate rule,
  // and the verdict carries it unchanged.
  ApkKey unsignedPackage = requestOf("", "", 0, 0, package("plain.apk", {}));
  EXPECT_EQ(scan(infos, unsignedPackage), testing::expectedVerdict(unsignedPackage, 0, 0));
}

TEST_F(ScannerTest, ClassesAndConstantsOfEveryDexImageCount) {
  fixtures::DexBuilder second;
  second.addClass("Lcom/second/Payload;").addString("only-in-two");
  fixtures::DexBuilder third;
  third.version("039").addClass("Lcom/third/Hidden;");
  const fixtures::Bytes two = second.build();
  const fixtures::Bytes three = third.build();
  const std::string path = package(
      "multi.apk", {.classes = {"com.first.Main"},
                    .entries = {{"classes2.dex", std::string(two.begin(), two.end())},
                                {"classes3.dex", std::string(three.begin(), three.end())}}});
  const ApkKey request = requestOf("p", "", 0, 0, path);
  // No single image satisfies this record: the prefix and the string are only in classes2.dex, the
  // suffix only in classes.dex. It matches because hits are gathered over the whole package before
  // the rules are judged.
  EXPECT_EQ(scan({virusInfo(1, 3,
                            {serverFeature(ClassPrefix::kType, "com.second."),
                             serverFeature(ClassSuffix::kType, "Main"),
                             serverFeature(ConstantString::kType, "only-in-two")})},
                 request)
                .virusId,
            1);
  // The third image has its own format version, and its class is in no other image, so this match
  // shows that reading goes on past classes2.dex.
  EXPECT_EQ(
      scan({virusInfo(2, 3, {serverFeature(ClassPrefix::kType, "com.third.")})}, request).virusId,
      2);
}

TEST_F(ScannerTest, ReportTellsWhatThePackageReaderSaw) {
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassSuffix::kType, "A")})});
  ScanReport report;
  // Set to true beforehand, so that the false expected below can only come from the scan writing
  // the field.
  report.packageOpened = true;
  AvScanResult missing;
  scanner.scanPackage(requestOf("p", "", 0, 0, dir_.file("absent.apk")), missing, &report);
  EXPECT_FALSE(report.packageOpened);
  EXPECT_FALSE(report.package.dexExamined);

  AvScanResult found;
  // The same report is passed again, so its fields must now describe this package and not the
  // absent one. The signature is examined because the request brings no digest.
  scanner.scanPackage(requestOf("p", "", 0, 0, package("a.apk", {.classes = {"x.A"}})), found,
                      &report);
  EXPECT_EQ(found.virusId, 1);
  EXPECT_TRUE(report.packageOpened);
  EXPECT_TRUE(report.package.signatureExamined);
  EXPECT_TRUE(report.package.dexExamined);
  ASSERT_FALSE(report.package.dexImages.empty());
  EXPECT_EQ(report.package.dexImages[0].name, "classes.dex");
  EXPECT_TRUE(report.package.dexImages[0].read);
}

// The DEX images are read only when some rule that could hold for the package looks at them:
// not for a database of certificates and package names, nor for a record found by its package
// name whose other rules are on the request; but for one found by its name with a class rule.
TEST_F(ScannerTest, DexImagesAreReadOnlyWhenARuleCanUseThem) {
  // The package is signed and the request has no digest, so the certificate case has a digest to
  // compare and still needs no DEX image. In the third case the name q already rules the record
  // out, so its suffix rule asks for nothing.
  const std::string path = package("a.apk", {.classes = {"x.A"}, .signedWithRsa = true});
  const struct {
    const char* name;
    std::vector<VirusFeature> features;
    bool dexRead;
    int32_t reported;
  } cases[] = {
      {"certificate",
       {serverFeature(CertMd5::kType, "00112233445566778899AABBCCDDEEFF")},
       false,
       0},
      {"name and version",
       {serverFeature(PackageName::kType, "p"), serverFeature(ApkVersion::kType, "0-9")},
       false,
       1},
      {"other name and class",
       {serverFeature(PackageName::kType, "q"), serverFeature(ClassSuffix::kType, "A")},
       false,
       0},
      {"name and class",
       {serverFeature(PackageName::kType, "p"), serverFeature(ClassSuffix::kType, "A")},
       true,
       1},
      {"class", {serverFeature(ClassPrefix::kType, "y.")}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner scanner(dbPath(), ScanOptions());
    load(scanner, {virusInfo(1, 3, c.features)});
    ScanReport report;
    AvScanResult result;
    scanner.scanPackage(requestOf("p", "", 1, 0, path), result, &report);
    // Whether the images are read depends on what a rule could use, not on the outcome: the prefix
    // y. matches nothing, yet they are read for it. Images left unread because no rule needs them
    // do not count as missed, so the report stays complete in all cases.
    EXPECT_EQ(report.package.dexExamined, c.dexRead);
    EXPECT_EQ(report.package.dexNotNeeded, !c.dexRead);
    EXPECT_EQ(report.package.dexImages.empty(), !c.dexRead);
    EXPECT_TRUE(report.package.complete());
    EXPECT_EQ(result.virusId, c.reported);
  }
}

// A classes.dex with one type whose descriptor is far longer than a class name, defined again and
// again: the scan stays small and quick, still finds the real class, and says what it left out.
TEST_F(ScannerTest, OverlongRepeatedClassDescriptorIsLeftOutAndReported) {
  fixtures::DexBuilder bomb;
  // Each descriptor is 100002 characters long, and the 300 definitions repeat the same text. The
  // real class is added after them, so the scan must get past the long ones to find it.
  for (int i = 0; i < 300; ++i) bomb.addClass("L" + std::string(100000, 'a') + ";");
  bomb.addClass("Lcom/evil/Payload;");
  const fixtures::Bytes image = bomb.build();
  const std::string path = package(
      "bomb.apk",
      {.withDex = false, .entries = {{"classes.dex", std::string(image.begin(), image.end())}}});
  Scanner scanner(dbPath(), ScanOptions());
  // Both records are of category 3 with the same default priority, where the later one wins. If
  // the long name were kept, the prefix aaaa would match and 2 would be reported; the answer 1
  // shows that it was left out.
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassSuffix::kType, "Payload")}),
                 virusInfo(2, 3, {serverFeature(ClassPrefix::kType, "aaaa")})});
  AvScanResult result;
  ScanReport report;
  EXPECT_EQ(scanner.scanPackage(requestOf("p", "", 0, 0, path), result, &report), 0);
  EXPECT_EQ(result.virusId, 1);
  // One entry for 300 repeats: the limit is reported once for the image, not once for each
  // definition.
  ASSERT_EQ(report.package.limitsReached.size(), 1u);
  EXPECT_EQ(report.package.limitsReached[0].code, AnalysisCode::kDescriptorTooLong);
  EXPECT_FALSE(report.package.complete());
}

TEST_F(ScannerTest, DefaultRequestMatchesNoPackageRule) {
  // The second rule takes any size and checksum of classes.dex, so nearly any package with code
  // would match it. With an empty path there is no entry to look at, and both records fail.
  const AvScanResult result =
      scan({virusInfo(1, 3, {serverFeature(ClassSuffix::kType, "A")}),
            virusInfo(2, 3, {serverFeature(ZipEntry::kType, "classes.dex|*|*")})},
           ApkKey{});
  EXPECT_EQ(result, testing::unopenedVerdict(ApkKey{}, 0, 0));
}

TEST_F(ScannerTest, UninitialisedScannerReportsNoMatch) {
  // The file on disk holds a record that would match this request, so only the omitted
  // initialize() keeps it out of the verdict. The scan still returns 0 and fills in the result.
  ASSERT_EQ(
      testing::writeDatabase(dbPath(), {virusInfo(1, 3, {serverFeature(PackageName::kType, "p")})}),
      kDbOk);
  Scanner scanner(dbPath(), ScanOptions());
  ApkKey request = requestOf("p");
  request.text1 = "t1";
  request.text3 = "t3";
  request.number7 = 7;
  AvScanResult result;
  EXPECT_EQ(scanner.scanPackage(request, result), 0);
  EXPECT_EQ(result, testing::unopenedVerdict(request, 0, 0));
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// What was missed reaches the verdict as its bit and a reason; a complete scan carries neither.
TEST_F(ScannerTest, AnalysisStatusNamesWhatWasNotRead) {
  const fixtures::Bytes dex = fixtures::DexBuilder().addClass("Lcom/a/B;").build();
  const std::string dexText(dex.begin(), dex.end());
  struct Case {
    const char* label;
    fixtures::ZipBuilder zip;
    int32_t status;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"complete", fixtures::ZipBuilder().addStored("classes.dex", dexText), 0, ""});
  cases.push_back(
      {"no code at all is complete", fixtures::ZipBuilder().addStored("res/x", "x"), 0, ""});
  cases.push_back({"skipped DEX",
                   fixtures::ZipBuilder()
                       .addStored("classes.dex", dexText)
                       .addStored("classes2.dex", std::string(200, 'z')),
                   kAnalysisDexSkipped,
                   "classes2.dex skipped: not a valid DEX of an accepted version"});
  // The archive has two entries but its end record announces one. The entry res/x is past that
  // count and is named as not read, while classes.dex is still within it.
  cases.push_back({"records past the count",
                   fixtures::ZipBuilder()
                       .addStored("classes.dex", dexText)
                       .addStored("res/x", "x")
                       .endEntryCount(1),
                   kAnalysisLimitReached,
                   "central directory records past the announced count of 1 not read"});
  cases.push_back({"unreadable signature",
                   fixtures::ZipBuilder()
                       .addStored("classes.dex", dexText)
                       .addStored("META-INF/CERT.SF", "Signature-Version: 1.0\r\n")
                       .addStored("META-INF/CERT.RSA", "not PKCS#7"),
                   kAnalysisSignatureUnreadable, "signature: v1 signature block unreadable"});
  cases.push_back(
      {"repeated classes.dex",
       fixtures::ZipBuilder().addStored("classes.dex", dexText).addStored("classes.dex", dexText),
       kAnalysisDuplicateEntries, "entry name classes.dex occurs more than once"});
  // A class rule, so that the DEX images are needed and read.
  Scanner scanner(dbPath(), ScanOptions());
  // The prefix matches no class here, so no case depends on a verdict with a match, only on what
  // was read.
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.none.")})});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // The files keep these names for the strict scanner below, which reads them again by the same
    // index.
    const std::string path = dir_.file("s" + std::to_string(i) + ".apk");
    ASSERT_TRUE(cases[i].zip.writeFile(path));
    AvScanResult result;
    scanner.scanPackage(requestOf("p", "", 0, 0, path), result);
    // The status is compared for equality, so each case must set its own bit and no other.
    EXPECT_EQ(result.analysisStatus, cases[i].status);
    EXPECT_EQ(result.analysisReason, cases[i].reason);
  }
  AvScanResult unopened;
  scanner.scanPackage(requestOf("p", "", 0, 0, dir_.file("absent.apk")), unopened);
  EXPECT_EQ(unopened.analysisStatus, kAnalysisPackageUnreadable);
  EXPECT_EQ(unopened.analysisReason, "package not opened");

  // The strict setting answers as the first reader did: its verdicts carry no status.
  ScanOptions strictOptions;
  strictOptions.apk.strictFormats = true;
  Scanner strict(dbPath(), strictOptions);
  // No load() is needed: the database written for the first scanner is still at the same path, and
  // both scanners use the default passphrase.
  ASSERT_TRUE(strict.initialize().ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    AvScanResult result;
    strict.scanPackage(requestOf("p", "", 0, 0, dir_.file("s" + std::to_string(i) + ".apk")),
                       result);
    EXPECT_EQ(result.analysisStatus, kAnalysisComplete);
    EXPECT_EQ(result.analysisReason, "");
  }
}

// A package rewritten between its opening and the scan was read whole, but not as one file: the
// verdict is not complete, whatever else was read.
TEST_F(ScannerTest, PackageChangedDuringTheScanIsIncomplete) {
  const fixtures::Bytes dex = fixtures::DexBuilder().addClass("Lcom/a/B;").build();
  const std::string path = dir_.file("changing.apk");
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("classes.dex", std::string(dex.begin(), dex.end()))
                  .writeFile(path));
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.none.")})});
  // Opened before the change, with the scanner's own options. If the scan opened the path by
  // itself, it would see only the file after the change and have nothing to compare.
  auto package = std::make_unique<ApkFile>(scanner.options().apk);
  ASSERT_EQ(package->open(path), kApkOk);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Opening without truncation leaves the bytes as they were. The access time is left alone and
  // the modification time becomes one second after the epoch, so the file times are the only trace
  // of a change.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};  // as any rewrite leaves
  ASSERT_EQ(futimens(fd, times), 0);
  ::close(fd);
  AvScanResult result;
  ScanReport report;
  // The scan takes over the opened package, so the pointer is empty afterwards. The last argument
  // asks for no explanation.
  scanner.scanPackage(requestOf("p", "", 0, 0, path), std::move(package), result, &report, nullptr);
  EXPECT_EQ(result.analysisStatus, kAnalysisReadProblem);
  EXPECT_EQ(result.analysisReason, "the package changed while it was read");
}

// A setting reaches the scan through ScanOptions alone, and stays with the scanner.
TEST_F(ScannerTest, TightLimitOfTheOptionsHoldsForEveryScan) {
  const std::vector<VirusInfo> infos = {virusInfo(1, 3, {serverFeature(ClassSuffix::kType, "A")})};
  const ApkKey request = requestOf("p", "", 0, 0, package("a.apk", {.classes = {"x.A"}}));
  ScanOptions tight;
  // With no image allowed, the class x.A is never seen and the record cannot match; the scan
  // reports the limit instead of passing as complete.
  tight.apk.maxDexImages = 0;
  Scanner scanner(dbPath(), tight);
  load(scanner, infos);
  // The second round has a new result and report, so the same outcome must come from the scanner's
  // own options and not from anything left by the first.
  for (int round = 0; round < 2; ++round) {
    AvScanResult result;
    ScanReport report;
    scanner.scanPackage(request, result, &report);
    EXPECT_EQ(result.virusId, 0);
    ASSERT_EQ(report.package.limitsReached.size(), 1u);
    EXPECT_EQ(report.package.limitsReached[0].code, AnalysisCode::kDexImagesLimit);
  }
  // The same package and records match under default options, so the limit alone caused the misses
  // above.
  EXPECT_EQ(scan(infos, request).virusId, 1);
}

TEST_F(ScannerTest, PassphraseOfTheOptionsDecipherTheDatabase) {
  ASSERT_EQ(updateDatabaseFile(dbPath(), VirusServerInfo{},
                               {virusInfo(1, 3, {serverFeature(PackageName::kType, "p")})},
                               "another pass phrase"),
            kDbOk);
  // The wrong passphrase gives an error of its own, distinct from a missing file or a missing
  // body. Nothing is written here, so the same file then opens with the right one.
  Scanner withDefault(dbPath(), ScanOptions());
  EXPECT_EQ(withDefault.initialize().error(), DbLoadError::kDoesNotDecipher);
  ScanOptions options;
  options.passphrase = "another pass phrase";
  Scanner scanner(dbPath(), options);
  ASSERT_TRUE(scanner.initialize().ok());
  AvScanResult result;
  scanner.scanPackage(requestOf("p"), result);
  EXPECT_EQ(result.virusId, 1);
}

// A package the caller opened (the tool reads its manifest first) scans exactly as its path does,
// whether the scan reads its DEX images, its certificate or neither, and with or without an
// explanation.
TEST_F(ScannerTest, AnOpenedPackageScansAsItsPath) {
  const std::string signedPath = package(
      "signed.apk", {.classes = {"com.evil.Payload"}, .strings = {"c2"}, .signedWithRsa = true});
  // The package also gets its usual classes.dex, so this one has an image that reads and one that
  // is skipped. Both ways of scanning must agree on an incomplete analysis too.
  const std::string badDex = package("bad.apk", {.entries = {{"classes2.dex", "not a dex"}}});
  Scanner scanner(dbPath(), ScanOptions());
  load(scanner, {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.evil.")}),
                 virusInfo(2, 2, {serverFeature(ConstantString::kType, "c2")})});
  for (const std::string& path : {signedPath, badDex}) {
    for (const bool explain : {false, true}) {
      SCOPED_TRACE(path + (explain ? " explained" : ""));
      const ApkKey request = requestOf("p", "", 0, 0, path);
      AvScanResult byPath, byPackage;
      ScanReport pathReport, packageReport;
      ScanExplanation pathWhy, packageWhy;
      scanner.scanPackage(request, byPath, &pathReport, explain ? &pathWhy : nullptr);
      // A new object is needed for each round because the scan takes ownership of it. It is opened
      // with the scanner's options, as other limits or formats could make it read something
      // different from the scan by path.
      auto opened = std::make_unique<ApkFile>(scanner.options().apk);
      ASSERT_EQ(opened->open(path), kApkOk);
      scanner.scanPackage(request, std::move(opened), byPackage, &packageReport,
                          explain ? &packageWhy : nullptr);
      EXPECT_EQ(byPackage, byPath);
      EXPECT_TRUE(packageReport.packageOpened);
      EXPECT_EQ(packageReport.package.dexImages.size(), pathReport.package.dexImages.size());
      EXPECT_EQ(packageReport.package.signers, pathReport.package.signers);
      // Without an explanation neither object is handed to the scan, so both stay empty and the
      // sizes are equal; the comparison has weight only in the explained rounds.
      EXPECT_EQ(packageWhy.matches.size(), pathWhy.matches.size());
    }
  }
}

}  // namespace
}  // namespace kiln
