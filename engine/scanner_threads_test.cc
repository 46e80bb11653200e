/*
 * Builds a small signature database and five packages, scans them on one thread for a baseline
 * checked against known ids, then repeats the scans concurrently and counts differing results.
 */
#include "engine/scanner.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiln {
namespace {

using testing::serverFeature;
using testing::virusInfo;

// Eight threads share one initialised scanner; each scans every package several times and must
// see exactly the verdicts one thread saw before.
TEST(ScannerThreadsTest, EightThreadsGiveTheVerdictsOfOne) {
  fixtures::TempDir dir;
  const std::string db = dir.file("amf.db");
  ASSERT_EQ(testing::createDatabase(
                db, {virusInfo(1, 3, {serverFeature(ClassPrefix::kType, "com.evil.")}),
                     virusInfo(2, 2, {serverFeature(ClassSuffix::kType, "Payload")}),
                     virusInfo(3, 7, {serverFeature(ConstantString::kType, "http://c2.example")}),
                     virusInfo(4, 3,
                               {serverFeature(MinClassSuffix::kType, "2|Dropper|Loader"),
                                serverFeature(ZipEntry::kType, "assets/x.bin|*|*")},
                               5),
                     virusInfo(5, 1, {serverFeature(PackageName::kType, "com.plain")})}),
            kDbOk);
  Scanner scanner(db, ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());

  // Package i should give id i + 1, even where records overlap: package 0 fits records 1 and 2 and
  // must give 1, while package 3 also has a class under "com.evil." yet must give 4.
  const std::vector<testing::PackageContents> packages = {
      {.classes = {"com.evil.A", "b.Payload"}},
      {.classes = {"x.Payload"}},
      {.classes = {"a.B"}, .strings = {"http://c2.example"}},
      {.classes = {"com.evil.Dropper", "z.Loader"}, .entries = {{"assets/x.bin", "x"}}},
      {.classes = {"q.R"}},
  };
  std::vector<ApkKey> requests;
  for (size_t i = 0; i < packages.size(); ++i) {
    ApkKey request;
    request.packageName = i == 4 ? "com.plain" : "com.other";
    request.apkPath = dir.file("p" + std::to_string(i) + ".apk");
    ASSERT_NE(testing::writePackage(request.apkPath, packages[i]), "error");
    requests.push_back(request);
  }
  std::vector<AvScanResult> once(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) scanner.scanPackage(requests[i], once[i]);
  // Pins the baseline itself, since threads agreeing with a wrong baseline would still count no
  // mismatches.
  const std::vector<int32_t> ids = {1, 2, 3, 4, 5};
  for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i].virusId, ids[i]);

  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // Each thread increments only its own slot, so the counters need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; everything captured by reference
    // outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < requests.size(); ++i) {
          // Staggers the starting package: with five packages, thread 6 begins at 1 and ends at 0,
          // so different packages are scanned at once.
          const size_t k = (i + t) % requests.size();
          AvScanResult result;
          scanner.scanPackage(requests[k], result);
          if (!(result == once[k])) ++mismatches[t];
        }
      }
    });
  }
  // Joining first makes every count visible to the check below.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace kiln
