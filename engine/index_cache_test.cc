/*
 * Tests that a scanner load writes an index cache, that a later load maps it, and that a cache
 * which does not fit is passed over for the database. Most tests run load() repeatedly over one
 * temporary directory, so the files on disk carry the state from one load to the next and the
 * order of the calls matters. Others call the reader, the binding and the pruning functions
 * directly, to see the reason for a miss or to feed in damaged bytes.
 */
#include "engine/index_cache.h"

#include "crypto/ed25519_signer.h"
#include "database/signature_checks.h"
#include "engine/scanner.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::TempDir;
using testing::createDatabase;
using testing::serverFeature;
using testing::virusInfo;

constexpr int32_t kName = 1001, kPrefix = 1004, kConstant = 1007, kVersion = 1008;

// Record 1 needs both its name and a version within 1-9, which is why load() asks with versionCode
// 5; record 4 needs only its name.
std::vector<VirusInfo> someRecords() {
  return {virusInfo(1, 3, {serverFeature(kName, "com.bad"), serverFeature(kVersion, "1-9")}),
          virusInfo(2, 2, {serverFeature(kPrefix, "com.evil.")}),
          virusInfo(3, 3, {serverFeature(kConstant, "steal")}),
          virusInfo(4, 7, {serverFeature(kName, "com.worse")})};
}

// A file that cannot be opened reads as an empty string, so callers compare the contents or check
// the size.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// An existing file keeps its mode; a new one gets the umask's.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class IndexCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(createDatabase(db_, someRecords()), kDbOk);
    options_.indexCacheDirectory = cacheDir_;
  }
  // Initializes a scanner over the database with the cache; whether it was mapped.
  bool load() {
    // A new scanner per call: nothing held in memory can make a later load look mapped.
    Scanner scanner(db_, options_);
    EXPECT_TRUE(scanner.initialize().ok());
    ApkKey request;
    request.packageName = "com.bad";
    request.versionCode = 5;
    AvScanResult result;
    scanner.scanPackage(request, result);
    // The verdicts are checked whether the tables were built or mapped, so a cache that maps but
    // answers differently fails here too.
    EXPECT_EQ(result.virusId, 1);
    request.packageName = "com.worse";
    // Cleared so that the first verdict cannot stand in for the second.
    result = AvScanResult{};
    scanner.scanPackage(request, result);
    EXPECT_EQ(result.virusId, 4);
    return scanner.fromIndexCache();
  }
  std::string cacheFile() const { return indexCachePath(cacheDir_, db_); }

  // Declared first: members are initialized in declaration order, and the two paths below are made
  // from it.
  TempDir dir_;
  const std::string db_ = dir_.file("amf.db");
  const std::string cacheDir_ = dir_.file("cache/amscan");
  ScanOptions options_;
};

TEST_F(IndexCacheTest, TheSecondLoadMapsTheCacheTheFirstWrote) {
  EXPECT_FALSE(load());
  struct stat info {};
  ASSERT_EQ(::stat(cacheFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cacheDir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(load());
  EXPECT_TRUE(load());
}

TEST_F(IndexCacheTest, AnEmptyDatabaseIsCachedToo) {
  ASSERT_EQ(createDatabase(db_, {}), kDbOk);
  // The order is the test: the first pass builds and writes the cache, the second must map it.
  for (const bool mapped : {false, true}) {
    Scanner scanner(db_, options_);
    ASSERT_TRUE(scanner.initialize().ok());
    EXPECT_EQ(scanner.fromIndexCache(), mapped);
    EXPECT_EQ(scanner.records().size(), 0u);
    ApkKey request;
    request.packageName = "com.bad";
    AvScanResult result;
    scanner.scanPackage(request, result);
    EXPECT_EQ(result.virusId, 0);
  }
}

// Each damage makes the next load build again and write a cache the load after maps.
TEST_F(IndexCacheTest, ADamagedOrTruncatedCacheIsIgnoredAndRewritten) {
  ASSERT_FALSE(load());
  const std::string good = readAll(cacheFile());
  // Keeps the cuts at 64 and 100 real truncations and the flipped offsets inside the image.
  ASSERT_GT(good.size(), 200u);
  struct Damage {
    const char* what;
    std::string bytes;
  };
  // The header takes 64 bytes and a section entry 16, so a cut at 100 falls in the third entry,
  // which spans 96 to 111.
  std::vector<Damage> damages = {
      {"empty", ""},
      {"header only", good.substr(0, 64)},
      {"cut in the section table", good.substr(0, 100)},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"one byte longer", good + "x"},
  };
  // One offset each in the magic, layout, binding and section count, then the first section's
  // offset and length. In little-endian order the flip at 64 moves that section by 64 bytes, still
  // a multiple of 8, so alignment alone does not reveal it.
  for (const size_t at : {size_t{0}, size_t{9}, size_t{30}, size_t{56}, size_t{64}, size_t{72}}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    damages.push_back({"a header byte flipped", flipped});
  }
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    writeAll(cacheFile(), damage.bytes);
    // With the mode right, only the contents can be the cause of the refusal.
    ASSERT_EQ(::chmod(cacheFile().c_str(), 0600), 0);
    EXPECT_FALSE(load());
    // Byte equality also requires that building the same database twice gives the same image.
    EXPECT_EQ(readAll(cacheFile()), good);
    EXPECT_TRUE(load());
  }
}

TEST_F(IndexCacheTest, ACacheOfAnotherDatabaseOrPassPhraseIsNotUsed) {
  ASSERT_FALSE(load());
  ASSERT_TRUE(load());
  // The database rewritten: record 1 is gone.
  std::vector<VirusInfo> fewer = someRecords();
  // Id 1 returns under another name and the record count stays four, so a stale cache would show
  // itself by still reporting virus 1 for com.bad.
  fewer.erase(fewer.begin());
  fewer.push_back(virusInfo(1, 3, {serverFeature(kName, "com.other")}));
  ASSERT_EQ(createDatabase(db_, fewer), kDbOk);
  Scanner scanner(db_, options_);
  ASSERT_TRUE(scanner.initialize().ok());
  EXPECT_FALSE(scanner.fromIndexCache());
  ApkKey request;
  request.packageName = "com.bad";
  request.versionCode = 5;
  AvScanResult result;
  scanner.scanPackage(request, result);
  EXPECT_EQ(result.virusId, 0);
  // A binding of another pass phrase does not read the cache of this one.
  DatabaseFileState state;
  Sha256Digest digest{};
  // The scanner above has already replaced the cache, so this digest is the one the file is now
  // bound to.
  ASSERT_TRUE(digestDatabaseFile(db_, state, digest));
  CacheMiss miss = CacheMiss::kNone;
  EXPECT_EQ(readIndexCache(cacheFile(), indexCacheBinding(digest, "another phrase"), miss),
            nullptr);
  EXPECT_EQ(miss, CacheMiss::kStale);
  // The same file reads under the right phrase, which shows that the phrase alone caused the miss.
  EXPECT_NE(readIndexCache(cacheFile(), indexCacheBinding(digest, options_.passphrase), miss),
            nullptr);
}

TEST_F(IndexCacheTest, ACacheOthersMayReadOrADirectoryOthersMayWriteIsNotUsed) {
  ASSERT_FALSE(load());
  ASSERT_EQ(::chmod(cacheFile().c_str(), 0644), 0);
  EXPECT_FALSE(load());  // not read, and replaced by a private one
  EXPECT_TRUE(load());
  ASSERT_EQ(::chmod(cacheDir_.c_str(), 0777), 0);
  // Removed first, so that its absence after the load proves nothing was written into the open
  // directory.
  std::filesystem::remove(cacheFile());
  EXPECT_FALSE(load());
  EXPECT_FALSE(std::filesystem::exists(cacheFile()));
  ASSERT_EQ(::chmod(cacheDir_.c_str(), 0700), 0);
}

// Under required keys the warm start checks the database's signature as a load does.
TEST_F(IndexCacheTest, AWarmStartUnderTrustedKeysStillChecksTheSignature) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  ASSERT_TRUE(signer);
  const Bytes file = fixtures::readBytes(db_);
  std::optional<SignatureRecord> record =
      signContent(*signer, SignedKind::kDatabaseFile, databaseFileDataVersion(file), file);
  ASSERT_TRUE(record);
  ASSERT_TRUE(fixtures::writeBytes(databaseSignaturePath(db_), record->encode()));
  options_.trustedKeys.required = true;
  options_.trustedKeys.keys = {signer->publicKey()};
  EXPECT_FALSE(load());
  EXPECT_TRUE(load());
  Bytes damaged = record->encode();
  // The database and its cache stay as they were; one changed bit in the signature record must be
  // enough to refuse the load.
  damaged[40] ^= 1;
  ASSERT_TRUE(fixtures::writeBytes(databaseSignaturePath(db_), damaged));
  Scanner scanner(db_, options_);
  EXPECT_EQ(scanner.initialize().error(), DbLoadError::kSignatureRefused);
  EXPECT_EQ(scanner.records().size(), 0u);
}

TEST_F(IndexCacheTest, PruningRemovesLongUnusedCachesAndDeadWritersTemporaries) {
  ASSERT_FALSE(load());
  const pid_t child = ::fork();
  // _exit skips the destructors and exit handlers the child inherited, which could otherwise
  // delete the parent's temporary directory.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is waited for, an exited child stays a zombie and its pid still counts as in use.
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // a pid no process has now
  const std::string old = cacheDir_ + "/index-0123.cache";
  const std::string dead = cacheDir_ + "/index-0123.cache.tmp." + std::to_string(child) + ".ab";
  const std::string live =
      cacheDir_ + "/index-0123.cache.tmp." + std::to_string(::getpid()) + ".cd";
  const std::string other = cacheDir_ + "/notes.txt";
  for (const std::string& path : {old, dead, live, other}) writeAll(path, "x");
  // Access and modification time, both 40 days back and so past the 30-day limit. They are set
  // after the writes, which would renew them.
  const timespec longAgo[2] = {{::time(nullptr) - 40 * 24 * 3600, 0},
                               {::time(nullptr) - 40 * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), longAgo, 0), 0);
  // Just as old, but its name is not a cache's, so age alone must not remove it.
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), longAgo, 0), 0);
  pruneCacheDirectory(cacheDir_);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(cacheFile()));
  EXPECT_TRUE(load());
}

// Any byte of the image changed: the reader refuses it or gives tables whose lookups stay inside
// the image (the sanitizer builds check the reads).
TEST_F(IndexCacheTest, ImagesWithRandomDamageReadSafely) {
  ASSERT_FALSE(load());
  const std::string good = readAll(cacheFile());
  DatabaseFileState state;
  Sha256Digest digest{};
  ASSERT_TRUE(digestDatabaseFile(db_, state, digest));
  const Sha256Digest binding = indexCacheBinding(digest, options_.passphrase);
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(99);
  // Whole 64-bit words give the image the alignment its sections need; the size rounds up, so 201
  // bytes take 26 words.
  std::vector<uint64_t> words((good.size() + 7) / 8);
  int read = 0;
  uint32_t sections = 0;
  std::memcpy(&sections, good.data() + 56, sizeof sections);
  const size_t arrays = 64 + 16 * size_t{sections};  // where the section table ends
  // Also keeps the modulus below from being zero.
  ASSERT_LT(arrays, good.size());
  for (int round = 0; round < 1000; ++round) {
    // Starts each round from the good image, so damage does not add up; a round changes one to
    // four bytes.
    std::memcpy(words.data(), good.data(), good.size());
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    for (int k = 0; k < 1 + round % 4; ++k) {
      // In the arrays: a damaged header or section table refuses the image at once.
      const size_t at = arrays + random() % (good.size() - arrays);
      bytes[at] = static_cast<uint8_t>(random());
    }
    CacheMiss miss = CacheMiss::kNone;
    const std::unique_ptr<MappedIndex> mapped = readIndexImage({bytes, good.size()}, binding, miss);
    if (!mapped) continue;
    ++read;
    for (const char* name : {"com.bad", "com.worse", "", "x"}) {
      ApkKey request;
      request.packageName = name;
      request.versionCode = 5;
      ApkFeatures features;
      mapped->index.addClassHits({"com.evil.A", "steal", "a.b.C"}, features);
      for (const uint32_t c : mapped->index.candidates(request, features)) {
        // A damaged posting can name a record that does not exist, and the index passes such ids
        // on, so the caller has to check the range.
        if (c >= mapped->records.size()) continue;
        RecordRules rules;
        rulesOf(mapped->records, c, rules);
        (void)mapped->records.recordFields(c);
      }
    }
  }
  // Without this floor the test would pass even if the reader refused every image and no lookup
  // ran.
  EXPECT_GT(read, 500);  // damage in the arrays is checked by their lookups only
}

}  // namespace
}  // namespace kiln
