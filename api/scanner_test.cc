/*
 * Drives the scanner end to end: the fixtures write a rule database and small packages into a
 * temporary directory, the scanner opens the database, and the tests read verdict, notes, signers
 * and explanation off the result. The fixture class opens a scanner before each of its tests, over
 * a single record that matches classes under com.evil. A scan has two layers of outcome: the
 * status tells whether the call was valid, the result whether the package was fully read and what
 * it matched.
 */
#include "amscan/scanner.h"

#include "apk/apk_options.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "database/passphrase.h"
#include "packets/packets.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace amscan {
namespace {

namespace fixtures = kiln::testing;
using kiln::fixtures::TempDir;

constexpr int32_t kRecordId = 42;

// One feature, a class name prefix, in category 3: a package with the class com.evil.X matches it,
// one with com.good.App does not. The reload test passes another id to tell new records from old.
kiln::VirusInfo evilClassRecord(int32_t id = kRecordId) {
  return fixtures::virusInfo(id, 3,
                             {fixtures::serverFeature(kiln::ClassPrefix::kType, "com.evil.")});
}

class ApiScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database must exist before the scanner opens it. Version 7 is what dataVersion() gives
    // back, and a fatal failure here keeps the test body from running on a null scanner.
    ASSERT_EQ(fixtures::createDatabase(dbPath(), {evilClassRecord()}, 7), kiln::kDbOk);
    ASSERT_TRUE(Scanner::open(dbPath(), Options{}, &scanner_).ok());
  }

  std::string dbPath() const { return dir_.file("rules.amf"); }

  std::string package(const std::string& name, const fixtures::PackageContents& contents) {
    std::string path = dir_.file(name);
    // Not a fatal assertion, since those return without a value and this method returns a string.
    // The builder reports failure as the text "error".
    EXPECT_NE(fixtures::writePackage(path, contents), "error");
    return path;
  }
  std::string detectedPackage() { return package("detected.apk", {.classes = {"com.evil.X"}}); }

  // Fails the test when the call itself is refused. An unreadable package passes here, since its
  // status is ok and the trouble is told in the result.
  ScanResult scan(const std::string& path, ScanFlags flags = {}) {
    ScanResult result;
    const Status status = scanner_->scanPath(path, flags, &result);
    EXPECT_TRUE(status.ok()) << status.toString();
    return result;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while dir_ still exists.
  std::unique_ptr<Scanner> scanner_;
};

TEST_F(ApiScannerTest, DetectionReportsTheRecordUnderDescriptiveNames) {
  const ScanResult result = scan(detectedPackage());
  EXPECT_TRUE(result.detected());
  EXPECT_TRUE(result.complete());
  EXPECT_EQ(result.recordId(), kRecordId);
  EXPECT_EQ(result.category(), 3);
  // The fixture's texts and number follow the id, 42 giving name-42 and 420, so two fields swapped
  // by mistake would show.
  EXPECT_EQ(result.name(), "name-42");
  EXPECT_EQ(result.description(), "desc-42");
  EXPECT_EQ(result.label(), "kind-42");
  EXPECT_EQ(result.advice(), "note-42");
  EXPECT_EQ(result.reportedNumber(), 420);
  EXPECT_GT(result.packageSize(), 0);
  EXPECT_TRUE(result.explanation().empty());  // not asked for
  EXPECT_EQ(scanner_->recordCount(), 1u);
  EXPECT_EQ(scanner_->dataVersion(), 7);
  EXPECT_EQ(scanner_->databasePath(), dbPath());
}

TEST_F(ApiScannerTest, CleanPackageIsCompleteAndNotDetected) {
  const ScanResult result = scan(package("clean.apk", {.classes = {"com.good.App"}}));
  EXPECT_FALSE(result.detected());
  EXPECT_TRUE(result.complete());
  EXPECT_EQ(result.analysisStatus(), kAnalysisComplete);
  EXPECT_EQ(result.recordId(), 0);
  EXPECT_EQ(result.name(), "");
  EXPECT_TRUE(result.analysisReason().empty());
  EXPECT_TRUE(result.analysisNotes().empty());
}

// A package that could not be read is never reported clean: not detected, and incomplete.
TEST_F(ApiScannerTest, UnreadablePackageIsIncompleteNeverClean) {
  ASSERT_TRUE(kiln::fixtures::writeFile(dir_.file("text.apk"), "not a zip archive at all"));
  ::mkdir(dir_.file("directory.apk").c_str(), 0700);
  // Three different causes: no such file, a file without zip structure, and a directory. They must
  // end in the same status bit and the same note code.
  for (const char* name : {"missing.apk", "text.apk", "directory.apk"}) {
    SCOPED_TRACE(name);
    const ScanResult result = scan(dir_.file(name));
    EXPECT_FALSE(result.detected());
    EXPECT_FALSE(result.complete());
    EXPECT_NE(result.analysisStatus() & kAnalysisPackageUnreadable, 0);
    EXPECT_FALSE(result.analysisReason().empty());
    ASSERT_FALSE(result.analysisNotes().empty());
    EXPECT_EQ(result.analysisNotes().front().code, "package-not-opened");
  }
}

TEST_F(ApiScannerTest, DamagedDexIsIncompleteWithItsCode) {
  // The builder's own classes.dex is turned off, leaving the garbage entry under that name. Its 7
  // bytes are fewer than a DEX header, so parsing cannot accept them.
  const std::string path =
      package("dexless.apk", {.withDex = false, .entries = {{"classes.dex", "garbage"}}});
  const ScanResult result = scan(path);
  EXPECT_FALSE(result.detected());
  EXPECT_NE(result.analysisStatus() & kAnalysisDexSkipped, 0);
  ASSERT_FALSE(result.analysisNotes().empty());
  EXPECT_EQ(result.analysisNotes().front().code, "dex-invalid");
  EXPECT_EQ(result.analysisNotes().front().entry, "classes.dex");
}

// The same package by path, by descriptor (also one placed after other bytes) and as bytes gives
// the same verdict; the caller's descriptor stays open and where it was.
TEST_F(ApiScannerTest, PathDescriptorAndBytesGiveOneVerdict) {
  const std::string path = detectedPackage();
  const kiln::Bytes bytes = kiln::fixtures::readBytes(path);
  ASSERT_FALSE(bytes.empty());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kiln::Bytes embedded = bytes;
  // Five foreign bytes in front and a descriptor placed at offset 5: the package starts where the
  // descriptor stands, not at the start of the file.
  embedded.insert(embedded.begin(), 5, 'x');
  const int inside = kiln::fixtures::memoryFile(embedded, 5);
  ASSERT_GE(inside, 0);

  ScanResult byPath = scan(path);
  ScanResult byFd;
  ScanResult byInside;
  ScanResult byBytes;
  ASSERT_TRUE(scanner_->scanDescriptor(fd, {}, &byFd).ok());
  ASSERT_TRUE(scanner_->scanDescriptor(inside, {}, &byInside).ok());
  ASSERT_TRUE(scanner_->scanBytes(bytes.data(), bytes.size(), {}, &byBytes).ok());
  // A seek by 0 from the current position moves nothing and returns the offset, or -1 on a closed
  // descriptor, so one call checks both that it is open and that it was not moved.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(::lseek(inside, 0, SEEK_CUR), 5);
  ::close(fd);
  ::close(inside);
  for (const ScanResult* result : {&byPath, &byFd, &byInside, &byBytes}) {
    EXPECT_TRUE(result->detected());
    EXPECT_TRUE(result->complete());
    EXPECT_EQ(result->recordId(), kRecordId);
    // For the embedded package too, the size leaves out the 5 bytes in front.
    EXPECT_EQ(result->packageSize(), static_cast<int64_t>(bytes.size()));
  }
}

TEST_F(ApiScannerTest, BadArgumentsGiveInvalidArgument) {
  ScanResult result;
  EXPECT_EQ(scanner_->scanDescriptor(-1, {}, &result).code(), Status::Code::kInvalidArgument);
  // 1 << 20 is 1048576, far above the descriptors this process has open: not negative, and still
  // not valid.
  EXPECT_EQ(scanner_->scanDescriptor(1 << 20, {}, &result).code(), Status::Code::kInvalidArgument);
  // A null pointer is refused here because the length is 10; with length 0 it is an empty package,
  // as the next test shows.
  EXPECT_EQ(scanner_->scanBytes(nullptr, 10, {}, &result).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(scanner_->scanPath(detectedPackage(), {}, nullptr).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(Scanner::open(dbPath(), Options{}, nullptr).code(), Status::Code::kInvalidArgument);
}

TEST_F(ApiScannerTest, EmptyBytesAreUnreadable) {
  ScanResult result;
  ASSERT_TRUE(scanner_->scanBytes(nullptr, 0, {}, &result).ok());
  EXPECT_FALSE(result.detected());
  EXPECT_NE(result.analysisStatus() & kAnalysisPackageUnreadable, 0);
}

TEST_F(ApiScannerTest, ExplanationNamesTheClassThatMatched) {
  const ScanResult result = scan(detectedPackage(), {.explain = true});
  ASSERT_EQ(result.explanation().size(), 1u);
  const MatchedRecord& match = result.explanation().front();
  EXPECT_EQ(match.recordId, kRecordId);
  EXPECT_EQ(match.category, 3);
  ASSERT_EQ(match.features.size(), 1u);
  EXPECT_EQ(match.features[0].type, kiln::ClassPrefix::kType);
  ASSERT_EQ(match.features[0].hits.size(), 1u);
  // The listed text is the record's prefix; the found one is the package's class, its descriptor
  // Lcom/evil/X; turned into dotted form.
  EXPECT_EQ(match.features[0].hits[0].listed, "com.evil.");
  EXPECT_EQ(match.features[0].hits[0].found, "com.evil.X");
  EXPECT_EQ(match.features[0].hits[0].where, "classes.dex");
}

TEST_F(ApiScannerTest, SignersCarrySchemeAndDigest) {
  const std::string path = dir_.file("signed.apk");
  const std::string md5 = fixtures::writePackage(path, {.signedWithRsa = true});
  // An MD5 in hex has 32 digits, which also rules out the builder's 5-letter "error".
  ASSERT_EQ(md5.size(), 32u);
  const ScanResult result = scan(path);
  EXPECT_EQ(result.certificateMd5(), md5);
  ASSERT_EQ(result.signers().size(), 1u);
  EXPECT_EQ(result.signers()[0].scheme, "v1");
  EXPECT_EQ(result.signers()[0].certificateMd5, md5);
  EXPECT_FALSE(result.signers()[0].pastSigner);
  EXPECT_TRUE(result.signers()[0].verified);
  EXPECT_EQ(result.signers()[0].minSdk, 0u);  // a v1 signer has no SDK range
  EXPECT_EQ(result.signers()[0].maxSdk, 0u);
}

TEST_F(ApiScannerTest, ReloadReadsTheNewRecords) {
  const std::string path = detectedPackage();
  // Replaces the file under the open scanner. Scans go on using the records already loaded, so the
  // next one still gives 42, and 43 appears after reload().
  ASSERT_EQ(fixtures::createDatabase(dbPath(), {evilClassRecord(43)}, 8), kiln::kDbOk);
  EXPECT_EQ(scan(path).recordId(), kRecordId);  // until reloaded
  ASSERT_TRUE(scanner_->reload().ok());
  EXPECT_EQ(scan(path).recordId(), 43);
  EXPECT_EQ(scanner_->dataVersion(), 8);
  // A reload that fails keeps the database loaded.
  ASSERT_TRUE(kiln::fixtures::writeFile(dbPath(), std::string(64, 'x')));
  EXPECT_EQ(scanner_->reload().code(), Status::Code::kNotADatabase);
  EXPECT_EQ(scan(path).recordId(), 43);
}

TEST(ApiOpenTest, FailuresGiveTheirCode) {
  TempDir dir;
  const std::string good = dir.file("good.amf");
  ASSERT_EQ(fixtures::createDatabase(good, {evilClassRecord()}), kiln::kDbOk);
  ASSERT_TRUE(kiln::fixtures::writeFile(dir.file("short.amf"), "amf"));
  ASSERT_TRUE(kiln::fixtures::writeFile(dir.file("text.amf"), std::string(100, 'x')));
  Options wrongPhrase;
  wrongPhrase.passphrase = "another phrase";
  Options badKey;
  badKey.trustedKeys = {"not a key"};
  Options noRelease;
  noRelease.targetSdk = 10001;
  // Rows with a bad path use default options and rows with bad options use the good file, so each
  // row has one cause of failure.
  struct Case {
    std::string path;
    Options options;
    Status::Code code;
  } cases[] = {
      {dir.file("missing.amf"), Options{}, Status::Code::kCannotOpen},
      {dir.path(), Options{}, Status::Code::kNotADatabase},
      {dir.file("short.amf"), Options{}, Status::Code::kNotADatabase},
      {dir.file("text.amf"), Options{}, Status::Code::kNotADatabase},
      {good, wrongPhrase, Status::Code::kWrongPassphrase},
      {good, badKey, Status::Code::kInvalidArgument},
      {good, noRelease, Status::Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Fresh and null for each row, so the last check shows that a failed open hands out no
    // scanner.
    std::unique_ptr<Scanner> scanner;
    const Status status = Scanner::open(c.path, c.options, &scanner);
    EXPECT_EQ(status.code(), c.code) << status.toString();
    EXPECT_FALSE(status.message().empty());
    EXPECT_EQ(scanner, nullptr);
  }
}

// The public limits and the package reader's are separate types with defaults of their own; this
// fails when one side is changed without the other.
TEST(ApiOptionsTest, DefaultsAreThePackageReadersDefaults) {
  const PackageLimits limits;
  const kiln::ApkOptions reader;
  EXPECT_EQ(limits.maxZipEntries, reader.maxZipEntries);
  EXPECT_EQ(limits.maxDirectoryBytes, reader.maxDirectoryBytes);
  EXPECT_EQ(limits.maxDexImages, reader.maxDexImages);
  EXPECT_EQ(limits.maxEntryBytes, reader.maxEntryBytes);
  EXPECT_EQ(limits.maxTotalBytes, reader.maxTotalBytes);
  EXPECT_EQ(limits.maxNameBytes, reader.maxNameBytes);
  EXPECT_FALSE(Options{}.strictFormats);
}

TEST(ApiStatusTest, NamesAndText) {
  EXPECT_EQ(Status().toString(), "ok");
  EXPECT_EQ(Status(Status::Code::kCannotOpen, "x").toString(), "cannot-open: x");
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(statusCodeName(Status::Code::kSignatureRefused), "signature-refused");
}

}  // namespace
}  // namespace amscan
