#include "apk/zip_reader.h"

#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::bytesOf;
using fixtures::memoryFile;
using fixtures::ZipBuilder;
using fixtures::ZipItem;
using fixtures::ZipLayout;

// "e<i>", built by append: GCC 12 at -O3 reports a false -Wrestrict overlap in the copy that
// "e" + std::to_string(i) inlines (GCC bug 105329).
std::string entryName(int i) { return std::string("e").append(std::to_string(i)); }

int openBytes(ZipReader& zip, const Bytes& bytes) { return zip.openFd(memoryFile(bytes)); }

Bytes extract(const ZipReader& zip, ZipEntryHandle handle, int* result) {
  uint32_t size = 0;
  zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr);
  Bytes out(size);
  *result = zip.extractToMemory(handle, out);
  return out;
}

Bytes patterned(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return out;
}

Bytes twoEntryArchive() {
  return ZipBuilder()
      .addStored("a.txt", "alpha")
      .addDeflated("classes.dex", patterned(5000))
      .build();
}

TEST(ZipReaderTest, MalformedArchivesAreRejectedWithMinusOne) {
  const Bytes good = twoEntryArchive();
  ZipLayout layout;
  ZipBuilder().addStored("a.txt", "alpha").build(&layout);
  Bytes badCentral = good;
  badCentral[layout.centralDirectoryOffset] ^= 0xff;
  Bytes badLocalSignature = good;
  badLocalSignature[0] = 'Q';

  ZipItem farLocal;
  farLocal.name = "x";
  farLocal.localOffset = 0x00ffffff;
  ZipItem wrongLocal;
  wrongLocal.name = "y";
  wrongLocal.localOffset = 1;  // inside the file but no local signature there

  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"21 bytes", Bytes(good.begin(), good.begin() + 21)},
      {"junk in front", ZipBuilder().junkInFront(bytesOf("MZ")).addStored("a", "b").build()},
      {"no end record", Bytes(good.begin(), good.end() - 22)},
      {"zero entries", ZipBuilder().addStored("a", "b").endEntryCount(0).build()},
      {"directory offset past end",
       ZipBuilder().addStored("a", "b").endDirectoryOffset(1 << 20).build()},
      {"bad central signature", badCentral},
      {"local offset past end record", ZipBuilder().add(farLocal).build()},
      {"no local signature", ZipBuilder().add(wrongLocal).build()},
      {"more entries announced than present",
       ZipBuilder().addStored("a", "b").endEntryCount(2).build()},
      {"first bytes not a local header", badLocalSignature},
      // The last end-record signature is taken even inside a comment; no earlier one is tried.
      {"fake end record in comment",
       ZipBuilder()
           .addStored("a", "b")
           .archiveComment(std::string("PK\x05\x06", 4) + std::string(18, '\xff'))
           .build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipReader zip;
    EXPECT_EQ(openBytes(zip, c.bytes), kZipFailed);
    EXPECT_EQ(zip.entryCount(), -1);
    EXPECT_EQ(zip.hashSize(), -1);
    EXPECT_EQ(zip.findEntry("a"), kNoZipEntry);
  }
}

// An end record is followed by at most a 65535-byte comment, so by default it is looked for in
// that tail only; the whole-file search of the original reading finds one further back.
TEST(ZipReaderTest, EndRecordIsLookedForWithinTheLongestCommentOfTheEnd) {
  const Bytes longest =
      ZipBuilder().addStored("a", "b").archiveComment(std::string(65535, 'c')).build();
  Bytes pastComment = ZipBuilder().addStored("a", "b").build();
  pastComment.resize(pastComment.size() + 65536, 'c');
  struct Case {
    const char* name;
    const Bytes& bytes;
    uint32_t search;
    int result;
  } cases[] = {
      {"longest comment", longest, kZipMaxEndSearchBytes, kZipOk},
      {"a byte past the longest comment", pastComment, kZipMaxEndSearchBytes, kZipFailed},
      {"whole file searched", pastComment, kZipWholeFileEndSearch, kZipOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipReader zip(kZipMaxEntries, kZipMaxDirectoryBytes, c.search);
    EXPECT_EQ(openBytes(zip, c.bytes), c.result);
    EXPECT_EQ(zip.openStatus().code(), c.result == kZipOk ? ZipCode::kOk : ZipCode::kNotAZip);
  }
}

// A sparse file of the largest size a zip can address, a local header and then zeros, is refused
// after one read of its tail; one of 4 GiB is refused before any read.
TEST(ZipReaderTest, HugeFileWithoutEndRecordIsRefusedFromItsTail) {
  const Bytes header = bytesOf("PK\x03\x04");
  for (const auto& [size, code] : {std::pair{uint64_t{UINT32_MAX}, ZipCode::kNotAZip},
                                   std::pair{uint64_t{1} << 32, ZipCode::kUnreadable}}) {
    SCOPED_TRACE(size);
    const int fd = memoryFile(header);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ZipReader zip;
    EXPECT_EQ(zip.openFd(fd), kZipFailed);
    EXPECT_EQ(zip.openStatus().code(), code);
  }
}

TEST(ZipReaderTest, RecordsPastTheAnnouncedCountAreIgnoredButNoticed) {
  ZipReader counted;
  ASSERT_EQ(openBytes(counted, ZipBuilder().addStored("a", "1").addStored("b", "2").build()), 0);
  EXPECT_FALSE(counted.recordsPastCount());

  ZipReader shortCount;
  const Bytes archive =
      ZipBuilder().addStored("a", "1").addStored("b", "2").endEntryCount(1).build();
  ASSERT_EQ(openBytes(shortCount, archive), 0);
  EXPECT_TRUE(shortCount.recordsPastCount());
  EXPECT_NE(shortCount.findEntry("a"), 0);
  EXPECT_EQ(shortCount.findEntry("b"), 0);
}

TEST(ZipReaderTest, MissingPathGivesErrno) {
  ZipReader zip;
  EXPECT_EQ(zip.open("/nonexistent/amscan/none.apk"), ENOENT);
}

TEST(ZipReaderTest, TableSizeIsPowerOfTwoAboveFourThirdsOfCount) {
  const struct {
    int entries;
    int slots;
  } cases[] = {{1, 2}, {2, 4}, {3, 8}, {6, 16}, {12, 32}, {96, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    ZipBuilder builder;
    for (int i = 0; i < c.entries; ++i) builder.addStored(entryName(i), "x");
    ZipReader zip;
    ASSERT_EQ(openBytes(zip, builder.build()), kZipOk);
    EXPECT_EQ(zip.entryCount(), c.entries);
    EXPECT_EQ(zip.hashSize(), c.slots);
    for (int i = 0; i < c.entries; ++i) EXPECT_NE(zip.findEntry(entryName(i)), kNoZipEntry);
  }
}

// The slot of a name follows Java's String.hashCode over signed bytes: "\x80" hashes to -128, so
// in a 1024-slot table it sits in slot 896 (an unsigned byte would put it in slot 128).
TEST(ZipReaderTest, NameBytesHashAsSignedValues) {
  ZipBuilder builder;
  builder.addStored("\x80", "x");
  for (int i = 0; i < 399; ++i) builder.addStored(entryName(i), "x");
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, builder.build()), kZipOk);
  ASSERT_EQ(zip.hashSize(), 1024);
  EXPECT_EQ(zip.findEntry("\x80"), kZipHandleBase + 896);
  EXPECT_EQ(zip.entryName(kZipHandleBase + 896), "\x80");
}

TEST(ZipReaderTest, LookupIsExactAndFirstDuplicateWins) {
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, ZipBuilder()
                               .addStored("classes.dex", "first")
                               .addStored("classes.dex", "second")
                               .addStored("META-INF/CERT.RSA", "sig")
                               .addStored("\xe4\xb8\xad.txt", "wide")
                               .build()),
            kZipOk);
  const ZipEntryHandle handle = zip.findEntry("classes.dex");
  ASSERT_NE(handle, kNoZipEntry);
  int result = 0;
  EXPECT_EQ(extract(zip, handle, &result), bytesOf("first"));
  EXPECT_EQ(result, 5);
  EXPECT_NE(zip.findEntry("\xe4\xb8\xad.txt"), kNoZipEntry);  // bytes above 0x7f hash as negative
  for (const char* absent : {"classes.de", "classes.dexx", "Classes.dex", "", "META-INF/"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(zip.findEntry(absent), kNoZipEntry);
  }
  EXPECT_EQ(zip.findEntry(std::string_view("classes.dex\0junk", 16)), handle);
  EXPECT_EQ(zip.findEntryByPrefixAndInfix("META-INF/", ".RSA"), zip.findEntry("META-INF/CERT.RSA"));
  EXPECT_EQ(zip.findEntryByPrefixAndInfix("META-INF/", ".rsa"), kNoZipEntry);
  EXPECT_EQ(zip.findEntryByPrefixAndInfix("meta-inf/", ".RSA"), kNoZipEntry);
}

// Java's String.hashCode over signed bytes, as the table places names.
uint32_t javaHash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name)
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  return h;
}

// Names that probe past the table's last slot wrap to slot 0, and a later name whose own slot is
// taken lands in the first free one after the whole run: "g", "o" and "w" all hash to slot 7 of 8.
TEST(ZipReaderTest, CollidingNamesTakeTheSlotsLinearProbingGives) {
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, ZipBuilder()
                               .addStored("g", "1")
                               .addStored("o", "2")
                               .addStored("a", "3")  // slot 1, taken before "w" needs it
                               .addStored("w", "4")
                               .build()),
            kZipOk);
  ASSERT_EQ(zip.hashSize(), 8);
  const struct {
    const char* name;
    int32_t slot;
  } expected[] = {{"g", 7}, {"o", 0}, {"a", 1}, {"w", 2}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(zip.entryName(kZipHandleBase + e.slot), e.name);
    EXPECT_EQ(zip.findEntry(e.name), kZipHandleBase + e.slot);
  }
}

// The largest central directory the format can announce, with every name in one cluster: the
// index must be built (near-linear time) and slot k must hold record k's name.
TEST(ZipReaderTest, FullDirectoryOfOneClusterIndexesInProbeOrder) {
  // "Aa" and "BB" hash alike, so every string of 16 such pairs has one hash.
  std::vector<std::string> colliding;
  for (uint32_t bits = 0; bits < kZipMaxEntries; ++bits) {
    std::string name;
    for (int pair = 15; pair >= 0; --pair) name += ((bits >> pair) & 1) != 0 ? "BB" : "Aa";
    colliding.push_back(std::move(name));
  }
  std::vector<std::string> same(kZipMaxEntries, "a");
  for (const std::vector<std::string>* names : {&same, &colliding}) {
    SCOPED_TRACE(names->front());
    ZipBuilder builder;
    for (const std::string& name : *names) builder.addStored(name, Bytes{});
    ZipReader zip;
    ASSERT_EQ(openBytes(zip, builder.build()), kZipOk);
    ASSERT_EQ(zip.entryCount(), static_cast<int32_t>(kZipMaxEntries));
    ASSERT_EQ(zip.hashSize(), 131072);
    const uint32_t home = javaHash(names->front()) & 131071u;
    for (size_t k = 0; k < names->size(); k += 4099) {
      EXPECT_EQ(javaHash((*names)[k]), javaHash(names->front()));
      EXPECT_EQ(zip.entryName(kZipHandleBase + static_cast<int32_t>((home + k) & 131071u)),
                (*names)[k]);
    }
    EXPECT_EQ(zip.findEntry(names->front()), kZipHandleBase + static_cast<int32_t>(home));
  }
}

TEST(ZipReaderTest, MoreEntriesThanAllowedGiveLimitCode) {
  const Bytes three =
      ZipBuilder().addStored("a", "1").addStored("b", "2").addStored("c", "3").build();
  const struct {
    uint32_t maxEntries;
    int result;
  } cases[] = {{2, kZipLimitReached}, {3, kZipOk}, {kZipMaxEntries, kZipOk}, {0, kZipLimitReached}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    ZipReader zip(c.maxEntries);
    EXPECT_EQ(openBytes(zip, three), c.result);
    EXPECT_EQ(zip.entryCount(), c.result == kZipOk ? 3 : -1);
    EXPECT_EQ(zip.findEntry("a") != kNoZipEntry, c.result == kZipOk);
  }
}

TEST(ZipReaderTest, StoredEntryReachingEndOfFileIsRejected) {
  ZipItem item;
  item.name = "s";
  item.data = bytesOf("stored");
  ZipLayout layout;
  const Bytes plain = ZipBuilder().add(item).build(&layout);
  const uint32_t toEnd = static_cast<uint32_t>(plain.size()) - layout.dataOffsets[0];
  const struct {
    uint32_t recorded;
    bool accepted;
  } cases[] = {{toEnd - 1, true}, {toEnd, false}, {0x80000000u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    item.uncompressedSize = c.recorded;
    item.compressedSize = 6;
    ZipReader zip;
    ASSERT_EQ(openBytes(zip, ZipBuilder().add(item).build()), kZipOk);
    uint32_t size = 0, offset = 0;
    EXPECT_EQ(zip.getEntryInfo(zip.findEntry("s"), nullptr, &size, nullptr, &offset, nullptr),
              c.accepted);
    if (c.accepted) {
      EXPECT_EQ(offset, layout.dataOffsets[0]);
    }
    // Not asking for the size skips its test.
    EXPECT_TRUE(zip.getEntryInfo(zip.findEntry("s"), nullptr, nullptr, nullptr, &offset, nullptr));
  }
}

TEST(ZipReaderTest, LocalHeaderLengthsPlaceTheData) {
  ZipItem item;
  item.name = "classes.dex";
  item.data = patterned(70000);
  item.method = 8;
  item.deflate = true;
  item.localExtra = Bytes(28, 0xee);
  item.centralExtra = Bytes(4, 0x11);
  item.localName = "other-name-in-local-header";
  ZipLayout layout;
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, ZipBuilder().addStored("a", "b").add(item).build(&layout)), kZipOk);
  const ZipEntryHandle handle = zip.findEntry("classes.dex");
  uint16_t method = 0;
  uint32_t size = 0, compressed = 0, offset = 0, crc = 0;
  ASSERT_TRUE(zip.getEntryInfo(handle, &method, &size, &compressed, &offset, &crc));
  EXPECT_EQ(method, 8);
  EXPECT_EQ(size, 70000u);
  EXPECT_EQ(offset, layout.dataOffsets[1]);
  EXPECT_EQ(crc, fixtures::crc32Of(item.data));
  int result = 0;
  EXPECT_EQ(extract(zip, handle, &result), item.data);
  EXPECT_EQ(result, 70000);
}

TEST(ZipReaderTest, InflatedLengthMustEqualRecordedSize) {
  const Bytes data = patterned(100000);  // several 32 KiB steps
  const struct {
    int64_t delta;
    int result;
  } cases[] = {
      {0, 100000}, {-1, kZipFailed}, {-40000, kZipFailed}, {1, kZipFailed}, {5000, kZipFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    ZipItem item;
    item.name = "d";
    item.data = data;
    item.method = 8;
    item.deflate = true;
    const uint32_t recorded = static_cast<uint32_t>(100000 + c.delta);
    item.uncompressedSize = recorded;
    ZipReader zip;
    ASSERT_EQ(openBytes(zip, ZipBuilder().add(item).build()), kZipOk);
    Bytes buffer(recorded + 16, 0xab);
    EXPECT_EQ(zip.extractToMemory(zip.findEntry("d"), buffer), c.result);
    // A larger stream fills exactly the recorded bytes and nothing beyond them.
    const size_t filled = std::min<size_t>(recorded, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + filled, buffer.begin()));
    EXPECT_EQ(buffer[recorded], 0xab);
    // A buffer shorter than the recorded size is refused.
    Bytes small(recorded - 1);
    EXPECT_EQ(zip.extractToMemory(zip.findEntry("d"), small), kZipFailed);
  }
}

TEST(ZipReaderTest, UnknownMethodInflatesUnlessReadAsStored) {
  ZipItem item;
  item.name = "classes.dex";
  item.data = Bytes(64, 0xff);  // not a valid deflate stream
  item.method = 0x1234;
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, ZipBuilder().add(item).build()), kZipOk);
  Bytes buffer(64);
  EXPECT_EQ(zip.extractToMemory(zip.findEntry("classes.dex"), buffer), kZipFailed);
  EXPECT_EQ(zip.extractToMemory(zip.findEntry("classes.dex"), buffer, true), 64);
  EXPECT_EQ(buffer, item.data);
}

TEST(ZipReaderTest, BadHandlesFindNothing) {
  ZipReader zip;
  ASSERT_EQ(
      openBytes(zip,
                ZipBuilder().addStored("a", "1").addStored("b", "2").addStored("c", "3").build()),
      kZipOk);
  ASSERT_EQ(zip.hashSize(), 8);
  ZipEntryHandle emptySlot = kNoZipEntry;
  for (ZipEntryHandle h = kZipHandleBase; h < kZipHandleBase + 8; ++h) {
    if (zip.entryName(h).empty()) emptySlot = h;
  }
  ASSERT_NE(emptySlot, kNoZipEntry);
  for (ZipEntryHandle handle : {0, 9999, kZipHandleBase + 8, emptySlot, -5}) {
    SCOPED_TRACE(handle);
    uint32_t size = 0;
    EXPECT_FALSE(zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr));
    Bytes buffer(8);
    EXPECT_EQ(zip.extractToMemory(handle, buffer), kZipFailed);
  }
}

TEST(ZipReaderTest, OpensFromCurrentPositionAndCloseIsFinal) {
  Bytes shifted = bytesOf("0123456789");
  const Bytes archive = twoEntryArchive();
  // Offsets in the archive count from its own start, so it is read from the descriptor position.
  shifted.insert(shifted.end(), archive.begin(), archive.end());
  ZipReader zip;
  ASSERT_EQ(zip.openFd(memoryFile(shifted, 10)), kZipOk);
  EXPECT_EQ(zip.file().size(), archive.size());
  int result = 0;
  EXPECT_EQ(extract(zip, zip.findEntry("a.txt"), &result), bytesOf("alpha"));
  zip.close();
  zip.close();
  EXPECT_EQ(zip.findEntry("a.txt"), kNoZipEntry);
  EXPECT_EQ(zip.findEntryByPrefixAndInfix("", ""), kNoZipEntry);
  EXPECT_EQ(zip.file().size(), 0u);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);
  ZipReader fromPipe;
  EXPECT_EQ(fromPipe.openFd(pipeFds[0]), kZipFailed);
}

// A FIFO with no writer would block a plain open and never end a read; it is refused at once,
// as is every other file that is not a regular one.
TEST(ZipReaderTest, AnythingButARegularFileIsRefusedAtOnce) {
  fixtures::TempDir dir;
  const std::string fifo = dir.file("package.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ZipReader zip;
    EXPECT_EQ(zip.open(path.c_str()), kZipFailed);
    EXPECT_EQ(zip.openFailure(), "not a regular file");
  }
  ZipReader missing;
  EXPECT_EQ(missing.open(dir.file("absent.apk").c_str()), ENOENT);
}

// The package is read, not mapped: a file cut short after it was indexed fails the reads that
// reach past the new end, with the reason kept, and raises no signal.
TEST(ZipReaderTest, FileThatShrinksAfterOpenGivesReadErrors) {
  const Bytes stored = patterned(200000);
  const Bytes bytes =
      ZipBuilder().addStored("stored.bin", stored).addDeflated("deflated.bin", stored).build();
  for (const char* name : {"stored.bin", "deflated.bin"}) {
    SCOPED_TRACE(name);
    const int fd = memoryFile(bytes);
    ZipReader zip;
    ASSERT_EQ(zip.openFd(dup(fd)), kZipOk);
    const ZipEntryHandle handle = zip.findEntry(name);
    uint32_t dataOffset = 0;
    ASSERT_TRUE(zip.getEntryInfo(handle, nullptr, nullptr, nullptr, &dataOffset, nullptr));
    ASSERT_EQ(ftruncate(fd, std::string_view(name) == "stored.bin" ? dataOffset + 1000 : 100), 0);
    close(fd);
    Bytes out(stored.size());
    EXPECT_EQ(zip.extractToMemory(handle, out), kZipFailed);
    EXPECT_EQ(zip.file().failure(), "the package shrank while it was read");
    EXPECT_TRUE(zip.file().changedSinceOpen());
  }
}

TEST(ZipReaderTest, DirectoryAboveItsLimitIsRefused) {
  ZipLayout layout;
  const Bytes bytes = ZipBuilder().addStored("a", "1").addStored("b", "2").build(&layout);
  // Two records of 47 bytes and the 22-byte end record.
  const uint32_t directory = static_cast<uint32_t>(bytes.size() - layout.centralDirectoryOffset);
  for (const auto& [limit, result] :
       {std::pair{directory, kZipOk}, std::pair{directory - 1, kZipDirectoryLimitReached}}) {
    SCOPED_TRACE(limit);
    ZipReader zip(kZipMaxEntries, limit);
    EXPECT_EQ(openBytes(zip, bytes), result);
  }
}

TEST(ZipReaderTest, CentralDirectoryOffsetIsExposed) {
  ZipLayout layout;
  const Bytes bytes =
      ZipBuilder().addStored("a", "b").beforeCentralDirectory(Bytes(40, 7)).build(&layout);
  ZipReader zip;
  ASSERT_EQ(openBytes(zip, bytes), kZipOk);
  EXPECT_EQ(zip.centralDirectoryOffset(), layout.centralDirectoryOffset);
}

// Every truncation and every single-byte change of a small archive either opens or fails with
// -1, and whatever opens can be read entry by entry without leaving the file.
TEST(ZipReaderTest, DamagedArchivesNeverCrash) {
  const Bytes good = twoEntryArchive();
  std::vector<Bytes> variants;
  for (size_t n = 0; n < good.size(); n += 3) variants.emplace_back(good.begin(), good.begin() + n);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
    variants.push_back(std::move(flipped));
  }
  int opened = 0;
  for (const Bytes& bytes : variants) {
    ZipReader zip;
    const int rc = openBytes(zip, bytes);
    ASSERT_TRUE(rc == kZipOk || rc == kZipFailed);
    if (rc != kZipOk) continue;
    ++opened;
    for (ZipEntryHandle h = kZipHandleBase; h < kZipHandleBase + zip.hashSize(); ++h) {
      uint32_t size = 0;
      if (!zip.getEntryInfo(h, nullptr, &size, nullptr, nullptr, nullptr) || size > (1u << 20))
        continue;
      Bytes out(size);
      const int extracted = zip.extractToMemory(h, out, true);
      EXPECT_TRUE(extracted == kZipFailed || extracted == static_cast<int>(size));
    }
  }
  EXPECT_GT(opened, 0);
}

// A sysfs attribute is a regular file whose size says 4096 bytes while it reads a few: a file
// that reads shorter than it measured at open, as one cut short during the open does. Empty when
// this system has none.
std::string shorterThanItsSize() {
  for (const char* path :
       {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"}) {
    struct stat info {};
    if (::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 4096) return path;
  }
  return {};
}

// A descriptor on the package that cannot read: fstat sees a regular file, every pread fails.
int writeOnly(const std::string& path, const Bytes& bytes) {
  if (!fixtures::writeBytes(path, bytes)) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
}

// The cause of a failed open is a code set where the failure happened, not a text to match.
TEST(ZipReaderTest, OpenStatusNamesTheCauseOfTheFailure) {
  fixtures::TempDir dir;
  const std::string fifo = dir.file("fifo.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(fixtures::writeBytes(dir.file("empty.apk"), {}));
  ASSERT_TRUE(fixtures::writeBytes(dir.file("text.apk"), bytesOf("not a zip archive at all")));
  const struct {
    std::string path;
    ZipCode code;
    int result;
    int systemError;
    const char* failure;  // openFailure()
  } cases[] = {
      {fifo, ZipCode::kNotRegular, kZipFailed, 0, "not a regular file"},
      {dir.path(), ZipCode::kNotRegular, kZipFailed, 0, "not a regular file"},
      {dir.file("absent.apk"), ZipCode::kCannotOpen, ENOENT, ENOENT, ""},
      {dir.file("empty.apk"), ZipCode::kUnreadable, kZipFailed, 0, ""},
      {dir.file("text.apk"), ZipCode::kNotAZip, kZipFailed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ZipReader zip;
    EXPECT_EQ(zip.open(c.path.c_str()), c.result);
    EXPECT_EQ(zip.openStatus().code(), c.code);
    EXPECT_EQ(zip.openStatus().systemError(), c.systemError);
    EXPECT_FALSE(zip.openStatus().message().empty());
    EXPECT_EQ(zip.openFailure(), c.failure);
  }
}

TEST(ZipReaderTest, ReadThatFailsDuringOpenIsTheCause) {
  fixtures::TempDir dir;
  ZipReader unreadable;
  EXPECT_EQ(unreadable.openFd(writeOnly(dir.file("package.apk"), twoEntryArchive())), kZipFailed);
  EXPECT_EQ(unreadable.openStatus().code(), ZipCode::kReadError);
  EXPECT_EQ(unreadable.openStatus().systemError(), EBADF);
  EXPECT_EQ(unreadable.openFailure(), "read error: " + systemErrorText(EBADF));

  const std::string shorter = shorterThanItsSize();
  if (shorter.empty()) GTEST_SKIP() << "no sysfs attribute to read";
  ZipReader cut;
  EXPECT_EQ(cut.open(shorter.c_str()), kZipFailed);
  EXPECT_EQ(cut.openStatus().code(), ZipCode::kShrank);
  EXPECT_EQ(cut.openFailure(), "the package shrank while it was read");
}

TEST(ZipReaderTest, OpenStatusNamesTheLimitReachedAndIsClearedByASuccess) {
  const Bytes bytes = twoEntryArchive();
  ZipReader few(1);
  EXPECT_EQ(openBytes(few, bytes), kZipLimitReached);
  EXPECT_EQ(few.openStatus().code(), ZipCode::kEntriesLimit);
  ZipReader small(kZipMaxEntries, 10);
  EXPECT_EQ(openBytes(small, bytes), kZipDirectoryLimitReached);
  EXPECT_EQ(small.openStatus().code(), ZipCode::kDirectoryLimit);
  EXPECT_EQ(openBytes(small, bytesOf("PK")), kZipFailed);
  EXPECT_EQ(small.openStatus().code(), ZipCode::kNotAZip);
  ZipReader plain;
  EXPECT_EQ(openBytes(plain, bytes), kZipOk);
  EXPECT_TRUE(plain.openStatus().ok());
}

TEST(ZipReaderTest, ReadStatusOfAShrunkenFileIsShrank) {
  const Bytes bytes = ZipBuilder().addStored("stored.bin", patterned(200000)).build();
  const int fd = memoryFile(bytes);
  ZipReader zip;
  ASSERT_EQ(zip.openFd(dup(fd)), kZipOk);
  EXPECT_TRUE(zip.file().readStatus().ok());
  ASSERT_EQ(ftruncate(fd, 1000), 0);
  close(fd);
  Bytes out(200000);
  EXPECT_EQ(zip.extractToMemory(zip.findEntry("stored.bin"), out), kZipFailed);
  EXPECT_EQ(zip.file().readStatus().code(), FileCode::kShrank);
  EXPECT_EQ(zipStatusOf(zip.file().readStatus()).code(), ZipCode::kShrank);
  EXPECT_TRUE(zip.openStatus().ok());  // the open itself succeeded
}

// Each cause gives the integer open always gave for it.
TEST(ZipReaderTest, ZipResultOfEachCode) {
  const struct {
    ZipStatus status;
    int result;
  } cases[] = {
      {ZipStatus(), kZipOk},
      {ZipStatus(ZipCode::kCannotOpen, "x", EACCES), EACCES},
      {ZipStatus(ZipCode::kCannotOpen, "x", 0), kZipFailed},
      {ZipStatus(ZipCode::kNotRegular, "x"), kZipFailed},
      {ZipStatus(ZipCode::kUnreadable, "x"), kZipFailed},
      {ZipStatus(ZipCode::kShrank, "x"), kZipFailed},
      {ZipStatus(ZipCode::kReadError, "x", EIO), kZipFailed},
      {ZipStatus(ZipCode::kNotAZip, "x"), kZipFailed},
      {ZipStatus(ZipCode::kEntriesLimit, "x"), kZipLimitReached},
      {ZipStatus(ZipCode::kDirectoryLimit, "x"), kZipDirectoryLimitReached},
      {ZipStatus(ZipCode::kNoMemory, "x"), kZipFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status.code()));
    EXPECT_EQ(zipResult(c.status), c.result);
  }
}

// The zip reader names each cause of the file reader with its own code, text and errno kept.
TEST(ZipReaderTest, ZipStatusOfEachFileCode) {
  const std::pair<FileCode, ZipCode> codes[] = {{FileCode::kCannotOpen, ZipCode::kCannotOpen},
                                                {FileCode::kNotRegular, ZipCode::kNotRegular},
                                                {FileCode::kUnreadable, ZipCode::kUnreadable},
                                                {FileCode::kShrank, ZipCode::kShrank},
                                                {FileCode::kReadError, ZipCode::kReadError}};
  for (const auto& [file, zip] : codes) {
    SCOPED_TRACE(static_cast<int>(file));
    EXPECT_EQ(zipStatusOf(FileStatus(file, "why", EIO)), ZipStatus(zip, "why", EIO));
  }
  EXPECT_TRUE(zipStatusOf(FileStatus()).ok());
}

}  // namespace
}  // namespace kiln
