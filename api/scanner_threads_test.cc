// Scans from several threads over one Scanner, in a binary of its own that the ThreadSanitizer
// build runs.
#include "amscan/scanner.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace amscan {
namespace {

namespace fixtures = kiln::testing;

// Four threads share one scanner, and each does 10 rounds of three scans: a detection with
// explanation, a package with nothing to find, and a detection from bytes. A round counts when all
// three verdicts are right, so each thread must end at 10.
TEST(ApiScannerThreadsTest, ScansRunConcurrently) {
  const kiln::fixtures::TempDir dir;
  const std::string db = dir.file("rules.amf");
  ASSERT_EQ(fixtures::createDatabase(
                db, {fixtures::virusInfo(
                        42, 3, {fixtures::serverFeature(kiln::ClassPrefix::kType, "com.evil.")})}),
            kiln::kDbOk);
  const std::string detected = dir.file("detected.apk");
  const std::string clean = dir.file("clean.apk");
  ASSERT_NE(fixtures::writePackage(detected, {.classes = {"com.evil.X"}}), "error");
  ASSERT_NE(fixtures::writePackage(clean, {.classes = {"com.good.App"}}), "error");
  const kiln::Bytes bytes = kiln::fixtures::readBytes(detected);
  std::unique_ptr<Scanner> scanner;
  ASSERT_TRUE(Scanner::open(db, Options{}, &scanner).ok());

  // Plain ints need no lock: each thread writes its own element, and the vector is not resized
  // meanwhile.
  std::vector<int> right(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < right.size(); ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ScanResult a;
        ScanResult b;
        ScanResult c;
        if (scanner->scanPath(detected, {.explain = true}, &a).ok() && a.recordId() == 42 &&
            scanner->scanPath(clean, {}, &b).ok() && !b.detected() && b.complete() &&
            scanner->scanBytes(bytes.data(), bytes.size(), {}, &c).ok() && c.recordId() == 42) {
          ++right[t];
        }
      }
    });
  }
  // The counts are read after the joins, which order each thread's writes before the reads.
  for (std::thread& thread : threads) thread.join();
  for (int count : right) EXPECT_EQ(count, 10);
}

}  // namespace
}  // namespace amscan
