// A scan whose package deadline has passed stops and reports no verdict, whatever the rules and
// the reading rules; one with time left is not touched by the deadline.
#include "base/deadline.h"
#include "engine/scanner.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kiln {
namespace {

using testing::serverFeature;
using testing::virusInfo;

bool notes(const std::vector<AnalysisNote>& list, AnalysisCode code) {
  return std::any_of(list.begin(), list.end(),
                     [code](const AnalysisNote& note) { return note.code == code; });
}

// Gives each test its own directory with a one-class package and a two-record database. Record 1
// needs a class under "com.late.", which the package has; record 2 needs only the requested
// package name.
class ScanDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("a.apk");
    // writePackage returns the certificate's MD5 text, so an unsigned package gives "" on success
    // and "error" on failure.
    ASSERT_EQ(testing::writePackage(path_, {.classes = {"com.late.Payload"}}), "");
    ASSERT_EQ(testing::createDatabase(
                  dir_.file("amf.db"),
                  {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.late.")}),
                   virusInfo(2, 3, {serverFeature(PackageName::kType, "com.late.app")})}),
              kDbOk);
  }

  // The check on initialize is an EXPECT because gtest's fatal ASSERT macros need a function that
  // returns void.
  std::unique_ptr<Scanner> scannerWith(const Deadline& deadline, bool strict) {
    ScanOptions options;
    options.apk.deadline = deadline;
    options.apk.strictFormats = strict;
    auto scanner = std::make_unique<Scanner>(dir_.file("amf.db"), options);
    EXPECT_TRUE(scanner->initialize().ok());
    return scanner;
  }

  ApkKey request(const std::string& name) const {
    ApkKey key;
    key.packageName = name;
    key.apkPath = path_;
    return key;
  }

  fixtures::TempDir dir_;
  std::string path_;
};

TEST_F(ScanDeadlineTest, PassedDeadlineGivesNoVerdictAndSaysWhy) {
  // A zero duration puts the deadline at the present moment, so it has passed by the time the scan
  // runs and the test needs no sleep.
  const Deadline passed = Deadline::after(Deadline::Clock::duration::zero());
  struct Case {
    const char* label;
    std::string packageName;  // record 2 matches on the request alone
    bool strict;
  };
  // The empty name leaves only record 1 to match, through the package's classes. "com.late.app"
  // adds record 2, which needs nothing from the package, and the last case repeats the first under
  // strict formats.
  for (const Case& c :
       {Case{"by class prefix", "", false}, Case{"by package name", "com.late.app", false},
        Case{"strict reading", "", true}}) {
    SCOPED_TRACE(c.label);
    const std::unique_ptr<Scanner> scanner = scannerWith(passed, c.strict);
    AvScanResult result;
    ScanReport report;
    ScanExplanation explanation;
    explanation.everyRule = true;
    // Running out of time is not an error return: the call still gives 0, and the report and
    // result carry the outcome.
    EXPECT_EQ(scanner->scanPackage(request(c.packageName), nullptr, result, &report, &explanation),
              0);
    EXPECT_TRUE(report.timeLimitReached);
    EXPECT_EQ(result.virusId, 0);
    EXPECT_EQ(result.category, 0);
    EXPECT_EQ(result.apkKey.packageName, c.packageName);
    // Tested as a bit, so other status flags may be set beside it.
    EXPECT_NE(result.analysisStatus & kAnalysisLimitReached, 0);
    EXPECT_NE(result.analysisReason.find("scan time limit reached"), std::string::npos)
        << result.analysisReason;
    EXPECT_TRUE(explanation.matches.empty());
    // The reader stopped before the first image and says so.
    EXPECT_TRUE(notes(report.package.limitsReached, AnalysisCode::kScanTimeLimit));
    // An image that was not read is still listed. The ASSERT stops the test before dexImages[0]
    // would index an empty list.
    ASSERT_FALSE(report.package.dexImages.empty());
    EXPECT_FALSE(report.package.dexImages[0].read);
    ASSERT_TRUE(report.package.dexImages[0].skipReason.has_value());
    EXPECT_EQ(report.package.dexImages[0].skipReason->code, AnalysisCode::kScanTimeLimit);
  }
}

TEST_F(ScanDeadlineTest, DeadlineStillAheadChangesNothing) {
  // Covers both a default Deadline, which sets no limit, and one an hour ahead.
  for (const Deadline& deadline : {Deadline(), Deadline::after(std::chrono::hours(1))}) {
    const std::unique_ptr<Scanner> scanner = scannerWith(deadline, false);
    AvScanResult result;
    ScanReport report;
    scanner->scanPackage(request(""), result, &report);
    EXPECT_FALSE(report.timeLimitReached);
    // With no package name in the request record 2 cannot match, so id 1 shows that the classes
    // were read and "com.late.Payload" met the prefix.
    EXPECT_EQ(result.virusId, 1);
    EXPECT_EQ(result.analysisStatus, kAnalysisComplete) << result.analysisReason;
  }
}

TEST_F(ScanDeadlineTest, PackageOpenedByTheCallerCarriesItsOwnDeadline) {
  // The scanner's own options have no deadline; the package was opened with one that passed.
  const std::unique_ptr<Scanner> scanner = scannerWith(Deadline(), false);
  ApkOptions reading;
  reading.deadline = Deadline::after(Deadline::Clock::duration::zero());
  auto package = std::make_unique<ApkFile>(reading);
  // Opening succeeds even though the deadline has passed; the limit shows only in the scan below.
  ASSERT_EQ(package->open(path_), kApkOk);
  AvScanResult result;
  ScanReport report;
  scanner->scanPackage(request("com.late.app"), std::move(package), result, &report, nullptr);
  EXPECT_TRUE(report.timeLimitReached);
  // The name alone would satisfy record 2, so 0 here shows that the package's own deadline also
  // withholds a match that needs only the request.
  EXPECT_EQ(result.virusId, 0);
}

}  // namespace
}  // namespace kiln
