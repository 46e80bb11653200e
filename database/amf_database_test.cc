/*
 * Checks saving, loading, header reading and temporary clean-up of the database file against bytes
 * put together by hand. The helpers build a file from the inside out: records go into a TLV value,
 * the value into a packet under a key, and the packet is enciphered and placed behind a 28-byte
 * header. Because that path does not call encodeDatabaseBody or saveDatabase, a layout change made
 * alike in the encoder and the decoder still shows up as a mismatch. Failure tests fill the
 * outputs or the target file first, then check that nothing changed. Each test that touches files
 * works in its own TempDir, and several list the directory to prove that no temporary stayed
 * behind.
 */
#include "database/amf_database.h"

#include "base/little_endian.h"
#include "codec/tlv_output_stream.h"
#include "crypto/block_cipher.h"
#include "database/feature_rule.h"
#include "database/passphrase.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

namespace kiln {
namespace {

using fixtures::readFile;
using fixtures::TempDir;
using fixtures::writeFile;
using testing::featureBlob;

// Equals none of the record tags 0..10, so a comparison with it leaves nothing out.
constexpr int kNoTagOmitted = -1;

// Goes through uint32_t so that negative values keep their two's complement bytes: -77 becomes B3
// FF FF FF.
std::string le32(int32_t value) {
  std::string out(4, '\0');
  storeLe32(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(value));
  return out;
}

// 4 + 4 + 16 + 4 = 28 bytes. The explicit length 4 keeps the NUL of the magic; without it the
// string would end at "amf" and every later field would move up by one byte.
std::string handHeader(int32_t dataVersion) {
  return std::string("amf\0", 4) + le32(3) + std::string(16, '\0') + le32(dataVersion);
}

// A record written field by field. Tags 8..10 only when `withOptional`; `omitTag` is left out.
void writeRecordByHand(TlvOutputStream& out, const MalwareRecord& r, bool withOptional,
                       int omitTag) {
  out.writeHead(kTlvStructBegin, 0);
  // The position in this array is the tag, so the order must stay that of tags 0 to 4.
  const int32_t numbers[] = {r.id, r.number1, r.category, r.number3, r.number4};
  for (uint8_t tag = 0; tag < 5; ++tag) {
    if (tag != omitTag) out.writeInt32(numbers[tag], tag);
  }
  if (omitTag != 5) out.writeString(r.text5, 5);
  if (omitTag != 6) out.writeString(r.text6, 6);
  // A list is its head, then the element count as an int32 under tag 0, then the elements, each a
  // struct under tag 0. Leaving out tag 7 drops the whole list, which differs from writing a count
  // of 0.
  if (omitTag != 7) {
    out.writeHead(kTlvList, 7);
    out.writeInt32(static_cast<int32_t>(r.features.size()), 0);
    for (const FeatureHeader& f : r.features) {
      out.writeHead(kTlvStructBegin, 0);
      out.writeInt32(f.type, 0);
      out.writeBytes(f.blob, 1);
      out.writeHead(kTlvStructEnd, 0);
    }
  }
  if (withOptional) {
    out.writeString(r.text8, 8);
    out.writeInt32(r.priority, 9);
    out.writeString(r.text10, 10);
  }
  out.writeHead(kTlvStructEnd, 0);
}

// Wraps the encoded value as the body's outer layer, a map from key to bytes under tag 0, and
// returns it as a string because encipherString is given strings here.
std::string packetBody(const std::string& key, const Bytes& value) {
  TlvOutputStream packet;
  packet.writeBytesMap({{key, value}}, 0);
  Bytes bytes = packet.toBytes();
  return std::string(bytes.begin(), bytes.end());
}

// `omitTag` applies to each record alike, and `key` lets a test store a well-formed value under a
// name the loader does not look for.
std::string handBody(const std::vector<MalwareRecord>& records, bool withOptional,
                     int omitTag = kNoTagOmitted, const std::string& key = "amf") {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeHead(kTlvList, 0);
  value.writeInt32(static_cast<int32_t>(records.size()), 0);
  for (const MalwareRecord& r : records) writeRecordByHand(value, r, withOptional, omitTag);
  value.writeHead(kTlvStructEnd, 0);
  return packetBody(key, value.toBytes());
}

// The expected content of a saved file, enciphered with the same default pass phrase that the
// tests hand to saveDatabase and loadDatabase.
std::string handFile(const std::vector<MalwareRecord>& records, int32_t dataVersion,
                     bool withOptional) {
  return handHeader(dataVersion) +
         encipherString(handBody(records, withOptional), defaultPassphrase());
}

// Returns the nearly empty record first and the full one second, so index 1 is the record with
// every field set. The values cross size boundaries: -40000 does not fit 16 bits, 300 does not fit
// 8 bits, and the 300-character text has a length above 255. The first record covers a negative id
// and an empty feature list.
std::vector<MalwareRecord> sampleRecords() {
  MalwareRecord a;
  a.id = 7;
  a.number1 = 1;
  a.category = 3;
  a.number3 = -40000;
  a.number4 = 300;
  a.text5 = "Trojan.Sample";
  a.text6 = std::string(300, 'd');
  a.features = {{1001, featureBlob(PackageName{{"com.evil", "com.worse"}})},
                {1006, featureBlob(ZipEntry{"assets/x", -1, "3F2A"})}};
  a.text8 = "text eight";
  a.priority = 9;
  a.text10 = "text ten";
  MalwareRecord b;
  b.id = -3;
  return {b, a};
}

// What a record must look like after loading when tags 8 to 10 were absent from the file: the
// fields hold their defaults.
MalwareRecord withoutOptional(MalwareRecord r) {
  r.text8.clear();
  r.priority = 0;
  r.text10.clear();
  return r;
}

TEST(AmfDatabaseTest, SavedFileEqualsFileAssembledFromTheLayout) {
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("amf.db");
  db.records = sampleRecords();
  db.header.dataVersion = 20260115;
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  EXPECT_EQ(readFile(db.path), handFile(db.records, 20260115, true));

  // Only the path is set, so the records compared below can come from nowhere but the file.
  AmfDatabase loaded;
  loaded.path = db.path;
  ASSERT_TRUE(loadDatabase(loaded, defaultPassphrase()).ok());
  EXPECT_EQ(loaded.records, db.records);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"amf.db"});
}

TEST(AmfDatabaseTest, RecordsWithoutOptionalTagsLoadDefaultedAndSaveWithThem) {
  TempDir dir;
  std::vector<MalwareRecord> records = sampleRecords();
  AmfDatabase db;
  db.path = dir.file("amf.db");
  writeFile(db.path, handFile(records, 5, false));
  ASSERT_TRUE(loadDatabase(db, defaultPassphrase()).ok());
  ASSERT_EQ(db.records.size(), 2u);
  EXPECT_EQ(db.records[0], withoutOptional(records[0]));
  EXPECT_EQ(db.records[1], withoutOptional(records[1]));

  // Set by hand because loadDatabase leaves db.header alone; without this the save would write
  // dataVersion 0 and the comparison would fail. The expected file has tags 8 to 10 although their
  // values are defaults, so a save writes them regardless.
  db.header.dataVersion = 5;
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  EXPECT_EQ(readFile(db.path), handFile(db.records, 5, true));
}

TEST(AmfDatabaseTest, EmptyDatabaseSavesAnEmptyListAndLoadsBack) {
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("amf.db");
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  EXPECT_EQ(readFile(db.path), handFile({}, 0, true));
  AmfDatabase loaded;
  loaded.path = db.path;
  // Filled beforehand so that the empty result proves the load replaced the list, not merely that
  // it added nothing.
  loaded.records = sampleRecords();
  EXPECT_TRUE(loadDatabase(loaded, defaultPassphrase()).ok());
  EXPECT_TRUE(loaded.records.empty());
}

TEST(AmfDatabaseTest, LoadSkipsWhateverTheHeaderHoldsAndReplacesEarlierRecords) {
  TempDir dir;
  std::vector<MalwareRecord> records = sampleRecords();
  std::string file = handFile(records, 1, true);
  // Overwrites all 28 header bytes, the first with 0xA5 instead of 'a'. The load still succeeds,
  // since the magic matters only for naming the cause once the body has failed.
  for (size_t i = 0; i < 28; ++i) file[i] = static_cast<char>(0xA5 ^ i);
  AmfDatabase db;
  db.path = dir.file("amf.db");
  writeFile(db.path, file);
  db.records = {records[1], records[1], records[1]};
  ASSERT_TRUE(loadDatabase(db, defaultPassphrase()).ok());
  EXPECT_EQ(db.records, records);
  EXPECT_EQ(db.header, AmfHeader{});
}

// Holds both the return code and the cause because many causes share kDbFailed, and the code alone
// could not tell them apart.
struct LoadFailure {
  const char* name;
  std::function<void(const std::string& path)> make;  // leaves no file when empty
  int expected;
  DbLoadError cause;
};

TEST(AmfDatabaseTest, EveryLoadFailureGivesItsCodeAndKeepsTheRecords) {
  const std::string pass(defaultPassphrase());
  std::string good = handFile(sampleRecords(), 1, true);
  // The returned closure owns a copy of the bytes, so it stays valid after the temporaries that
  // built them are gone.
  auto file = [](std::string bytes) {
    return [bytes](const std::string& path) { writeFile(path, bytes); };
  };
  // Files of up to 28 bytes have no body; longer ones fail in the cipher or, once deciphered, in
  // the decoder. The row without magic replaces just the first three bytes and keeps the same
  // enciphered body as the row before it, so the magic alone turns kDoesNotDecipher into
  // kNotADatabase.
  const LoadFailure cases[] = {
      {"missing file", nullptr, kDbCannotOpen, DbLoadError::kCannotOpen},
      {"empty file", file(""), kDbFailed, DbLoadError::kNoBody},
      {"27-byte file", file(good.substr(0, 27)), kDbFailed, DbLoadError::kNoBody},
      {"28-byte file", file(good.substr(0, 28)), kDbFailed, DbLoadError::kNoBody},
      {"body cut by one byte", file(good.substr(0, good.size() - 1)), kDbFailed,
       DbLoadError::kDoesNotDecipher},
      {"body cut by one word", file(good.substr(0, good.size() - 4)), kDbFailed,
       DbLoadError::kDoesNotDecipher},
      {"one-byte body", file(good.substr(0, 29)), kDbFailed, DbLoadError::kDoesNotDecipher},
      {"body of another pass phrase",
       file(handHeader(1) + encipherString(handBody(sampleRecords(), true), pass + "x")), kDbFailed,
       DbLoadError::kDoesNotDecipher},
      {"body of another pass phrase, no amf magic",
       file(
           "AMF" +
           (handHeader(1) + encipherString(handBody(sampleRecords(), true), pass + "x")).substr(3)),
       kDbFailed, DbLoadError::kNotADatabase},
      {"body is not a packet",
       file(handHeader(1) + encipherString(std::string("\x05garbage", 8), pass)), kDbFailed,
       DbLoadError::kBodyDoesNotDecode},
      {"key amf missing",
       file(handHeader(1) +
            encipherString(handBody(sampleRecords(), true, kNoTagOmitted, "amx"), pass)),
       kDbFailed, DbLoadError::kBodyDoesNotDecode},
      {"record without tag 6",
       file(handHeader(1) + encipherString(handBody(sampleRecords(), true, 6), pass)), kDbFailed,
       DbLoadError::kBodyDoesNotDecode},
      {"record without features",
       file(handHeader(1) + encipherString(handBody(sampleRecords(), true, 7), pass)), kDbFailed,
       DbLoadError::kBodyDoesNotDecode},
      {"path is a directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
       kDbFailed, DbLoadError::kNotRegularFile},
      // Opened without blocking for a writer, and never read.
      {"path is a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, kDbFailed,
       DbLoadError::kNotRegularFile},
  };
  for (const LoadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AmfDatabase db;
    db.path = dir.file("amf.db");
    if (c.make) c.make(db.path);
    // One known record, so that a load which clears or partly fills the list before failing is
    // caught below.
    db.records = {sampleRecords()[1]};
    const DbLoadResult result = loadDatabase(db, defaultPassphrase());
    EXPECT_EQ(result.code(), c.expected);
    EXPECT_EQ(result.error(), c.cause);
    // The missing file is the one kCannotOpen row, hence ENOENT; the other causes here come from
    // no failed system call and report 0.
    EXPECT_EQ(result.systemError(), c.cause == DbLoadError::kCannotOpen ? ENOENT : 0);
    EXPECT_EQ(db.records, std::vector<MalwareRecord>{sampleRecords()[1]});
  }
}

// A sparse file whose body is larger than the cipher can frame is refused from its size alone.
TEST(AmfDatabaseTest, BodyLargerThanTheCipherCanFrameIsTooLarge) {
  // The size used below cannot be expressed in a 32-bit off_t.
  if (sizeof(off_t) < 8) GTEST_SKIP() << "files of this size need a 64-bit off_t";
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("amf.db");
  writeFile(db.path, handHeader(1));
  // One byte more than kMaxDatabaseFileSize, which is 28 + kMaxCipherPlainLength + 8. Growing the
  // file with truncate leaves a hole, so the test needs hardly any disk space.
  ASSERT_EQ(::truncate(db.path.c_str(), static_cast<off_t>(28 + kMaxCipherPlainLength + 9)), 0);
  db.records = {sampleRecords()[1]};
  const DbLoadResult result = loadDatabase(db, defaultPassphrase());
  EXPECT_EQ(result.error(), DbLoadError::kTooLarge);
  EXPECT_EQ(result.code(), kDbFailed);
  EXPECT_EQ(db.records, std::vector<MalwareRecord>{sampleRecords()[1]});
}

TEST(AmfDatabaseTest, HeaderReadTakesBytesFourAndTwentyFour) {
  // The magic is deliberately wrong, since readAmfHeader does not check it, and the 0x7F filler
  // would show in the results if a field were read from the wrong offset.
  std::string header = std::string("xyz!", 4) + le32(-77) + std::string(16, '\x7F') + le32(41);
  // On failure the expected versions are the starting values 111 and 222, which proves that the
  // outputs were not written.
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    size_t size;
    int expected;
    int32_t dataVersion;
    int32_t formatVersion;
  };
  const Case cases[] = {
      {"missing file", nullptr, 0, kDbCannotOpen, 111, 222},
      {"empty file", "", 0, kDbFailed, 111, 222},
      {"27 bytes", header.data(), 27, kDbFailed, 111, 222},
      {"28 bytes", header.data(), 28, kDbOk, 41, -77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("amf.db");
    // The size is passed because the header contains NUL bytes: 41 is stored as 29 00 00 00.
    if (c.content != nullptr) writeFile(path, std::string(c.content, c.size));
    int32_t dataVersion = 111;
    int32_t formatVersion = 222;
    EXPECT_EQ(readAmfHeader(path, dataVersion, formatVersion), c.expected);
    EXPECT_EQ(dataVersion, c.dataVersion);
    EXPECT_EQ(formatVersion, c.formatVersion);
  }
}

TEST(AmfDatabaseTest, ReplacedFileKeepsItsPermissionBitsAndNewOneFollowsTheUmask) {
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("amf.db");
  writeFile(db.path, "old");
  // chmod is not subject to the umask, so the starting bits are exactly 0640 wherever the test
  // runs.
  ASSERT_EQ(::chmod(db.path.c_str(), 0640), 0);
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  struct stat info;
  ASSERT_EQ(::stat(db.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // The umask can be read only by setting it, so it is set to 0 and put back at once. A new file
  // must then have 0666 without the masked bits, for example 0644 under a mask of 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  db.path = dir.file("new.db");
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  ASSERT_EQ(::stat(db.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
}

TEST(AmfDatabaseTest, EncodingFailureLeavesTheFileUntouched) {
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("amf.db");
  writeFile(db.path, "previous bytes");
  db.records.resize(1);
  // One character over the codec's limit makes the encoding fail, which happens before any file is
  // created.
  db.records[0].text5.assign(kTlvMaxStringSize + 1, 'x');
  EXPECT_EQ(saveDatabase(db, defaultPassphrase()), kDbFailed);
  EXPECT_EQ(readFile(db.path), "previous bytes");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"amf.db"});
}

// Runs saveDatabase in a child under a resource limit and returns its result.
int saveUnderLimit(const AmfDatabase& db, int resource, bool limitToFirstFreeDescriptor) {
  // Limits are set in a forked child because they would otherwise stay in force for the remaining
  // tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    // By default SIGXFSZ kills a process that writes past its file size limit; ignored, it lets
    // the write fail with an error that saveDatabase can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // For RLIMIT_FSIZE this is 10 bytes, less than the 28-byte header, so the new file cannot be
    // written in full.
    rlim_t limit = 10;
    if (limitToFirstFreeDescriptor) {
      // dup returns the lowest free descriptor, and RLIMIT_NOFILE is one above the highest number
      // allowed. With 0 to 4 open it returns 5, and a limit of 5 leaves no descriptor for the next
      // open.
      int fd = ::dup(0);
      limit = static_cast<rlim_t>(fd);
      ::close(fd);
    }
    struct rlimit lim = {limit, limit};
    // 100 comes back as -100, which is none of the kDb results, so a failed setup cannot pass for
    // a failed save.
    if (::setrlimit(resource, &lim) != 0) ::_exit(100);
    ::_exit(-saveDatabase(db, defaultPassphrase()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status holds only 0 to 255, so the child negates its result and this undoes it:
  // kDbFailed (-2) leaves as 2 and returns as -2. A child ended by a signal gives -100.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : -100;
}

TEST(AmfDatabaseTest, FailedSaveKeepsThePreviousFileByteForByte) {
  struct Case {
    const char* name;
    int resource;
    bool firstFreeDescriptor;
    int expected;
  };
  const Case cases[] = {
      {"new file cannot be created", RLIMIT_NOFILE, true, kDbCannotOpen},
      {"write fails", RLIMIT_FSIZE, false, kDbFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AmfDatabase db;
    db.path = dir.file("amf.db");
    db.records = sampleRecords();
    // Holds one record where db.records has two, so a save that got through by mistake would
    // change the bytes.
    std::string previous = handFile({sampleRecords()[1]}, 3, true);
    writeFile(db.path, previous);
    EXPECT_EQ(saveUnderLimit(db, c.resource, c.firstFreeDescriptor), c.expected);
    EXPECT_EQ(readFile(db.path), previous);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"amf.db"});
  }
}

// In the missing directory the new file cannot be created at all. Over an existing directory it
// can be created beside it, but not renamed onto it, so the failure comes later and has the other
// code; the final listing shows that the new file was removed again.
TEST(AmfDatabaseTest, SaveIntoMissingDirectoryGivesMinusOneAndOverDirectoryMinusTwo) {
  TempDir dir;
  AmfDatabase db;
  db.path = dir.file("missing/amf.db");
  EXPECT_EQ(saveDatabase(db, defaultPassphrase()), kDbCannotOpen);
  db.path = dir.file("sub");
  ASSERT_EQ(::mkdir(db.path.c_str(), 0700), 0);
  EXPECT_EQ(saveDatabase(db, defaultPassphrase()), kDbFailed);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(AmfDatabaseTest, StaleTemporariesOfDeadProcessesAreRemovedOthersKept) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  // Reaping the child matters: until then it remains as a zombie and its process id still counts
  // as in use.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  TempDir dir;
  // Temporaries are named "<base>.tmp.<pid>.<number>". Only this one has both the right base and a
  // dead process; the others differ by a live process id, another base, or "x" where the id
  // belongs.
  std::string deadTemp = "amf.db.tmp." + std::to_string(dead) + ".0";
  std::string liveTemp = "amf.db.tmp." + std::to_string(::getpid()) + ".3";
  std::string otherBase = "other.db.tmp." + std::to_string(dead) + ".0";
  for (const std::string& name :
       {std::string("amf.db"), deadTemp, liveTemp, otherBase, std::string("amf.db.tmp.x.0")}) {
    writeFile(dir.file(name), "x");
  }
  removeStaleTemporaries(dir.file("amf.db"));
  std::vector<std::string> expected = {"amf.db", "amf.db.tmp.x.0", liveTemp, otherBase};
  // Written out of order above: digits sort before 'x', so the live temporary belongs ahead of
  // "amf.db.tmp.x.0".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

}  // namespace
}  // namespace kiln
