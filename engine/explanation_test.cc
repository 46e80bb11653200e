#include "engine/explanation.h"

#include "database/malware_update.h"
#include "engine/scanner.h"
#include "engine/verdict.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

using testing::serverFeature;
using testing::virusInfo;

AmfDatabase databaseOf(const std::vector<VirusInfo>& infos) {
  AmfDatabase db;
  applyMalwareUpdate(db, VirusServerInfo{}, infos);
  return db;
}

class ExplanationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PackageContents contents;
    contents.classes = {"com.a.Main", "com.b.Helper"};
    contents.strings = {"content://sms/inbox"};
    contents.entries = {{"assets/x.bin", "abc"}};
    contents.signedWithRsa = true;
    cert_ = testing::writePackage(dir_.file("p.apk"), contents);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // package. The digest kept in cert_ is what the certificate rule below lists.
    ASSERT_NE(cert_, "error");
    // certMd5 stays unset, which makes the scan take the digest from the package unless a test
    // fills it in.
    request_.packageName = "com.p";
    request_.versionCode = 7;
    request_.apkPath = dir_.file("p.apk");
  }

  fixtures::TempDir dir_;
  std::string cert_;
  ApkKey request_;
};

// Four records match; the explanation lists them as the verdict would fall back to them, each
// with what held, and asking for it leaves the verdict as it is.
TEST_F(ExplanationTest, EveryMatchInVerdictOrderWithWhatHeld) {
  Scanner scanner("unused", ScanOptions{});
  // Record 5 has the greatest priority but names another package, so it must not appear. Record 6
  // asks for two of its three suffixes, and the package has .Main and .Helper.
  scanner.useDatabase(databaseOf({
      virusInfo(1, 2, {serverFeature(1004, "org.|com.a.")}),
      virusInfo(2, 3, {serverFeature(1007, "nothing|content://sms/inbox")}, 1),
      virusInfo(3, 3, {serverFeature(1001, "com.p"), serverFeature(1008, "1-3|5-9")}, 7),
      virusInfo(4, 3,
                {serverFeature(1005, ".Helper"), serverFeature(1002, cert_),
                 serverFeature(1006, "assets/x.bin|3|*")},
                7),
      virusInfo(5, 3, {serverFeature(1001, "com.other")}, 9),
      virusInfo(6, 7, {serverFeature(1009, "2|.Main|.Helper|.None")}),
  }));
  AvScanResult plain;
  scanner.scanPackage(request_, plain);
  AvScanResult explained;
  ScanExplanation explanation;
  scanner.scanPackage(request_, explained, nullptr, &explanation);
  EXPECT_EQ(explained.virusId, plain.virusId);
  EXPECT_EQ(explained.virusId, 4);

  std::vector<int32_t> ids;
  for (const RecordMatch& m : explanation.matches) ids.push_back(m.id);
  // Records 4 and 3 tie in category 3 with priority 7, so the later one leads. Record 2 follows
  // with priority 1, then category 2 and last category 7.
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 3, 2, 1, 6}));

  const RecordMatch& best = explanation.matches[0];
  ASSERT_EQ(best.features.size(), 3u);
  ASSERT_EQ(best.features[0].hits.size(), 1u);
  const EvidenceHit& suffix = best.features[0].hits[0];
  EXPECT_EQ(suffix.listed, ".Helper");
  EXPECT_EQ(suffix.found, "com.b.Helper");
  EXPECT_EQ(suffix.where, "classes.dex");
  const EvidenceHit& cert = best.features[1].hits[0];
  EXPECT_EQ(cert.found, cert_);
  // The request gave no digest, so the evidence names the signature scheme it was computed from.
  EXPECT_EQ(cert.where, "v1 signature");
  EXPECT_TRUE(explanation.certificateFromPackage);
  const EvidenceHit& entry = best.features[2].hits[0];
  EXPECT_EQ(entry.listed, "assets/x.bin|3|*");
  // The entry holds "abc", hence size 3 and this CRC-32. The actual checksum is shown even though
  // the rule lists "*" for it.
  EXPECT_EQ(entry.found, "assets/x.bin, size 3, CRC-32 352441c2");

  const EvidenceHit& version = explanation.matches[1].features[1].hits[0];
  // Version 7 lies outside 1-3 and inside 5-9, so the second range is the evidence.
  EXPECT_EQ(version.listed, "5-9");
  EXPECT_EQ(version.found, "7");
  const EvidenceHit& constant = explanation.matches[2].features[0].hits[0];
  EXPECT_EQ(constant.listed, "content://sms/inbox");
  EXPECT_EQ(constant.where, "classes.dex");
  const EvidenceHit& prefix = explanation.matches[3].features[0].hits[0];
  // "org." begins neither class, so the hit is the second listed prefix.
  EXPECT_EQ(prefix.listed, "com.a.");
  EXPECT_EQ(prefix.found, "com.a.Main");
  EXPECT_EQ(explanation.matches[4].features[0].hits.size(), 2u);  // both suffixes found count
  // everyRule was left false, and ruleHolds is filled only when it is set.
  EXPECT_TRUE(explanation.ruleHolds.empty());
}

TEST_F(ExplanationTest, EveryRuleTellsWhichRulesOfUnmatchedRecordsHeld) {
  Scanner scanner("unused", ScanOptions{});
  scanner.useDatabase(databaseOf({
      virusInfo(1, 3, {serverFeature(1001, "com.p"), serverFeature(1004, "Lcom/a/")}),
      // No record can match this package by its classes, yet whether this prefix held is told.
      virusInfo(2, 3, {serverFeature(1001, "com.other"), serverFeature(1004, "com.a.")}),
  }));
  AvScanResult result;
  ScanExplanation explanation;
  explanation.everyRule = true;
  // With a digest in the request none is computed from the package. No rule here lists a digest,
  // so its value does not affect the outcome.
  request_.certMd5 = "given";
  scanner.scanPackage(request_, result, nullptr, &explanation);
  EXPECT_TRUE(explanation.matches.empty());
  EXPECT_FALSE(explanation.certificateFromPackage);
  // In record 1 the package name holds, but "Lcom/a/" does not begin the dotted name "com.a.Main".
  // In record 2 the name fails and "com.a." holds. Neither record has both rules, hence no
  // matches.
  EXPECT_EQ(explanation.ruleHolds, (std::vector<std::vector<bool>>{{true, false}, {false, true}}));
}

// Only the candidates' rules are tested and counted, by kind, each record's until one fails;
// a scan that does not ask counts nothing.
TEST_F(ExplanationTest, MeasuredKindsCountTheRulesTestedAndHeld) {
  Scanner scanner("unused", ScanOptions{});
  scanner.useDatabase(databaseOf({
      // Filed under its name: a candidate, both rules held.
      virusInfo(1, 3, {serverFeature(1001, "com.p"), serverFeature(1008, "5-9")}),
      // Filed under its suffix, which the package holds: a candidate whose prefix is tested and
      // fails.
      virusInfo(2, 3, {serverFeature(1005, ".Helper"), serverFeature(1004, "org.none.")}),
      // Filed under another name: never a candidate, never tested.
      virusInfo(3, 3, {serverFeature(1001, "com.other")}),
  }));
  const auto cost = [](const ScanExplanation& e, int32_t type) {
    return e.kindCosts[static_cast<size_t>(type - kFirstFeatureType)];
  };
  AvScanResult result;
  ScanExplanation plain;
  scanner.scanPackage(request_, result, nullptr, &plain);
  EXPECT_EQ(cost(plain, 1001).tested, 0u);

  ScanExplanation measured;
  measured.measureKinds = true;
  scanner.scanPackage(request_, result, nullptr, &measured);
  ASSERT_EQ(measured.matches.size(), 1u);
  EXPECT_EQ(cost(measured, 1001).tested, 1u);
  EXPECT_EQ(cost(measured, 1001).held, 1u);
  EXPECT_EQ(cost(measured, 1008).tested, 1u);
  EXPECT_EQ(cost(measured, 1008).held, 1u);
  EXPECT_EQ(cost(measured, 1005).tested, 1u);
  EXPECT_EQ(cost(measured, 1005).held, 1u);
  EXPECT_EQ(cost(measured, 1004).tested, 1u);
  EXPECT_EQ(cost(measured, 1004).held, 0u);
  EXPECT_GT(measured.readingNanoseconds, 0u);
  // Asked again, the counts are those of the new scan, not added to the last.
  scanner.scanPackage(request_, result, nullptr, &measured);
  EXPECT_EQ(cost(measured, 1001).tested, 1u);
}

TEST(VerdictOrder, FirstIsWhatTheVerdictChooses) {
  std::vector<MalwareRecord> records(6);
  const int32_t categories[] = {7, 2, 3, 3, 9, 2};
  const int32_t priorities[] = {0, 0, 4, 4, 0, 0};
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].category = categories[i];
    records[i].priority = priorities[i];
  }
  // Positions 3 and 2 share category 3 and priority 4, so the later comes first; 5 and 1 are
  // category 2, then 0 is category 7 and 4 is category 9.
  EXPECT_EQ(verdictOrder(records, {0, 1, 2, 3, 4, 5}), (std::vector<size_t>{3, 2, 5, 1, 0, 4}));
  EXPECT_EQ(verdictOrder(records, {0, 4}), (std::vector<size_t>{0, 4}));
  EXPECT_TRUE(verdictOrder(records, {}).empty());
  // Every subset of the records: the first in verdict order is the one chooseVerdict reports.
  for (unsigned mask = 1; mask < (1u << records.size()); ++mask) {
    std::vector<size_t> matching;
    for (size_t i = 0; i < records.size(); ++i) {
      // Bit i stands for record i, so mask 18 (binary 010010) gives positions 1 and 4, ascending
      // as verdictOrder expects.
      if (mask & (1u << i)) matching.push_back(i);
    }
    SCOPED_TRACE(mask);
    // The masks start at 1, so matching is never empty and front() has an element to return.
    EXPECT_EQ(verdictOrder(records, matching).front(), chooseVerdict(records, matching).value());
  }
}

}  // namespace
}  // namespace kiln
