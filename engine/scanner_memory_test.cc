// Memory that runs out in the middle of a scan: whichever allocation fails, the scan either gives
// a verdict that says "out of memory" (or another reason it is not complete), or the verdict of
// the whole scan when the reader recovered, or lets std::bad_alloc out when even the first
// cannot be made; it never reports a complete scan with another verdict.
// This binary replaces the global operator new so that a chosen allocation fails.
#include "engine/scanner.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

thread_local long failAfter = -1;  // allocations left before one fails; -1: none fails
thread_local bool failed = false;

void* allocate(std::size_t size) {
  if (failAfter == 0) {
    failAfter = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (failAfter > 0) --failAfter;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kiln {
namespace {

TEST(ScannerMemoryTest, NoFailedAllocationGivesAWrongCompleteVerdict) {
  fixtures::TempDir dir;
  testing::PackageContents contents;
  contents.classes = {"com.evil.Payload", "com.app.Main"};
  contents.strings = {"http://c2.example"};
  contents.signedWithRsa = true;
  const std::string apk = dir.file("p.apk");
  ASSERT_NE(testing::writePackage(apk, contents), "error");
  ASSERT_EQ(
      testing::createDatabase(
          dir.file("amf.db"),
          {testing::virusInfo(1, 3, {testing::serverFeature(ClassPrefix::kType, "com.evil.")})}),
      kDbOk);
  Scanner scanner(dir.file("amf.db"), ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());
  ApkKey request;
  request.apkPath = apk;

  AvScanResult whole;
  scanner.scanPackage(request, whole);
  ASSERT_EQ(whole.virusId, 1);
  ASSERT_EQ(whole.analysisStatus, kAnalysisComplete);

  int outOfMemory = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    AvScanResult result;
    failed = false;
    failAfter = n;
    bool threw = false;
    try {
      scanner.scanPackage(request, result);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    failAfter = -1;
    if (!failed) {
      EXPECT_EQ(result, whole);  // every allocation of the scan was made: done
      break;
    }
    if (threw) continue;
    // A reader that recovers from the failure (a shortcut that falls back to the full read)
    // may still finish the analysis: then the verdict must be the whole one.
    if (result.analysisStatus == kAnalysisComplete) {
      EXPECT_EQ(result, whole);
    }
    if ((result.analysisStatus & kAnalysisOutOfMemory) != 0) {
      ++outOfMemory;
      EXPECT_EQ(result.virusId, 0);
      EXPECT_EQ(result.analysisReason, "out of memory");
    }
  }
  EXPECT_GT(outOfMemory, 0);
}

// Whichever allocation of a reload fails, the reload either succeeds with every rule, or says it
// ran out of memory and keeps the index it had: no rule is dropped to save memory.
TEST(ScannerMemoryTest, AFailedAllocationWhileLoadingKeepsEveryRuleOrTheOldIndex) {
  fixtures::TempDir dir;
  testing::PackageContents contents;
  contents.classes = {"com.evil.Payload"};
  contents.strings = {"http://c2.example"};
  const std::string apk = dir.file("p.apk");
  ASSERT_NE(testing::writePackage(apk, contents), "error");
  ASSERT_EQ(testing::createDatabase(
                dir.file("amf.db"),
                // Both rules must hold: a rule left out makes the record match nothing.
                {testing::virusInfo(
                    2, 5,
                    {testing::serverFeature(ClassPrefix::kType, "com.evil."),
                     testing::serverFeature(ConstantString::kType, "http://c2.example")})}),
            kDbOk);
  ApkKey request;
  request.apkPath = apk;
  Scanner scanner(dir.file("amf.db"), ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());
  AvScanResult whole;
  scanner.scanPackage(request, whole);
  ASSERT_EQ(whole.virusId, 2);

  int refused = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    failed = false;
    failAfter = n;
    const DbLoadResult loaded = scanner.initialize();
    failAfter = -1;
    if (failed && !loaded.ok()) {
      EXPECT_EQ(loaded.error(), DbLoadError::kNoMemory);
      ++refused;
    }
    AvScanResult result;
    scanner.scanPackage(request, result);
    EXPECT_EQ(result, whole);
    if (!failed) break;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kiln
