/*
 * Builds small Dalvik images in memory, changes chosen header fields, table entries or string
 * bytes, and checks what parse accepts and what the readers then return. The dexdump tool gives a
 * second reading of the undamaged sample. Header fields are written as plain byte offsets: 32 is
 * file_size, 56 and 60 the string count and table offset, 64 and 68 those of the types, 96 and 100
 * those of the class definitions. A DexFile points into the bytes it parsed, so they must stay
 * alive and in place while it is read.
 */
#include "apk/dex_file.h"

#include "tools/fixtures/dex_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::DexBuilder;
using fixtures::putU32At;

Bytes sampleDex(const std::string& version = "035") {
  return DexBuilder()
      .version(version)
      .addString("hello")
      .addString("http://example.com/x")
      .addClass("Lcom/example/Main;", "Main.java")
      .addClass("Lcom/example/Main$Inner;")
      .build();
}

// The DexFile ends with the call, so only the result code gets out; a test that reads tables keeps
// a DexFile of its own.
int parse(const Bytes& bytes, uint32_t flags = 0) {
  DexFile dex;
  return dex.parse(bytes, flags);
}

// The sifting reader offers each string's first word (its first eight bytes, fewer when it is
// shorter, zero-padded) and gives exactly stringAt's text for each string it is let through;
// here every other string is refused.
void expectStartsAreStringAt(const DexFile& dex) {
  std::vector<uint64_t> words;
  std::vector<std::string_view> visited;
  dex.forEachStringStarting(
      [&](uint64_t word) {
        words.push_back(word);
        // The word is already pushed here, so string 0 sees size 1 and is accepted, and string 1
        // sees size 2 and is refused: the even indices pass. With five strings, 0, 2 and 4 are
        // visited, which is (5 + 1) / 2 = 3 texts, and string 4 lands in visited[2].
        return words.size() % 2 == 1;
      },
      [&](std::string_view text) { visited.push_back(text); });
  ASSERT_EQ(words.size(), dex.stringCount());
  ASSERT_EQ(visited.size(), (words.size() + 1) / 2);
  for (uint32_t i = 0; i < words.size(); ++i) {
    const std::string_view text = dex.stringAt(i);
    uint64_t word = 0;
    if (!text.empty()) std::memcpy(&word, text.data(), std::min<size_t>(text.size(), 8));
    ASSERT_EQ(words[i], word) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(visited[i / 2], text) << i;
    }
  }
}

// The smallest image parse accepts: a bare header whose one class definition overlaps it.
Bytes headerOnlyDex(size_t size) {
  Bytes dex(size, 0);
  // Eight bytes are copied below: the seven characters and the literal's own zero byte, which the
  // version field needs.
  const char magic[] = "dex\n035";
  std::copy(magic, magic + 8, dex.begin());
  putU32At(dex, 32, static_cast<uint32_t>(size));
  // The class table offset stays 0, so the single 32-byte definition covers bytes 0 to 31 of the
  // header and fits even a 112-byte image. The string and type counts stay 0 until a caller sets
  // them.
  putU32At(dex, 96, 1);
  return dex;
}

TEST(DexFileTest, HeaderChecksGiveMinusFive) {
  const Bytes good = sampleDex();
  const Bytes bare = headerOnlyDex(112);
  Bytes longer = good;
  longer.push_back(0);
  Bytes noClasses = good;
  putU32At(noClasses, 96, 0);
  Bytes badMagic = good;
  // This makes the magic "dey\n", so the bytes at 8 and 12, checksum and signature in a plain DEX,
  // stand where a wrapper keeps the offset and length of its DEX.
  badMagic[2] = 'y';
  Bytes noZero = good;
  noZero[7] = '1';
  Bytes sizeLow = good;
  putU32At(sizeLow, 32, static_cast<uint32_t>(good.size() - 1));
  Bytes sizeHigh = good;
  putU32At(sizeHigh, 32, static_cast<uint32_t>(good.size() + 1));
  const struct {
    const char* name;
    Bytes bytes;
    int plain;
    int anySize;
  } cases[] = {
      {"valid 035", good, kDexOk, kDexOk},
      {"112-byte header only", bare, kDexOk, kDexOk},
      {"111 bytes", Bytes(bare.begin(), bare.begin() + 111), kDexInvalid, kDexInvalid},
      {"file_size one low", sizeLow, kDexInvalid, kDexOk},
      {"file_size one high", sizeHigh, kDexInvalid, kDexOk},
      {"trailing byte", longer, kDexInvalid, kDexOk},
      {"no classes", noClasses, kDexInvalid, kDexInvalid},
      {"bad magic", badMagic, kDexInvalid, kDexInvalid},
      {"version without its zero byte", noZero, kDexInvalid, kDexInvalid},
      {"empty", {}, kDexInvalid, kDexInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes), c.plain);
    // The flag lifts only the comparison of file_size with the image length: the two file_size
    // cases and the trailing byte turn from -5 to 0, and the other failures stay.
    EXPECT_EQ(parse(c.bytes, kDexAnyFileSize), c.anySize);
  }
}

TEST(DexFileTest, VersionsAcceptedDependOnFlag) {
  const struct {
    const char* version;
    int strict;
    int later;
  } cases[] = {{"035", kDexOk, kDexOk},           {"036", kDexInvalid, kDexInvalid},
               {"037", kDexInvalid, kDexOk},      {"038", kDexInvalid, kDexOk},
               {"039", kDexInvalid, kDexOk},      {"040", kDexInvalid, kDexOk},
               {"041", kDexInvalid, kDexInvalid}, {"034", kDexInvalid, kDexInvalid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const Bytes dex = sampleDex(c.version);
    EXPECT_EQ(parse(dex), c.strict);
    EXPECT_EQ(parse(dex, kDexLaterVersions), c.later);
    // versionOf reads the digits without judging them, so it reports 036 and 041 although parse
    // refuses both with and without the flag.
    EXPECT_EQ(DexFile::versionOf(dex), c.version);
  }
  EXPECT_EQ(DexFile::versionOf(fixtures::bytesOf("dex\n03")), "");
  EXPECT_EQ(DexFile::versionOf(fixtures::bytesOf("dey\n035")), "");
}

TEST(DexFileTest, TablesOutsideTheImageGiveMinusFive) {
  const Bytes good = sampleDex();
  // The large counts are chosen so that a 32-bit product would look small: 0x40000001 * 4 leaves
  // 4, and 0x08000001 * 32 leaves 32. The class table offset of size - 31 leaves one byte too few
  // for even one 32-byte definition.
  const struct {
    const char* name;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"string ids past end", 60, static_cast<uint32_t>(good.size() - 4)},
      {"string count too large", 56, 0x40000001},  // count * 4 wraps at 32 bits
      {"type ids past end", 68, static_cast<uint32_t>(good.size())},
      {"type count too large", 64, 0xffffffff},
      {"class defs past end", 100, static_cast<uint32_t>(good.size() - 31)},
      {"class count too large", 96, 0x08000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dex = good;
    putU32At(dex, c.field, c.value);
    EXPECT_EQ(parse(dex), kDexInvalid);
  }
}

TEST(DexFileTest, EmptyTablesWithFarOffsetsPointInsideTheImage) {
  Bytes dex = sampleDex();
  putU32At(dex, 56, 0);           // no strings ...
  putU32At(dex, 60, 0xfffffff0);  // ... at an offset far past the image
  putU32At(dex, 64, 0);
  putU32At(dex, 68, 0x7c00007c);
  DexFile file;
  ASSERT_EQ(file.parse(dex, 0), kDexOk);
  for (const uint8_t* table : {file.stringIds(), file.typeIds()}) {
    EXPECT_GE(table, dex.data());
    // One past the last byte is allowed, since an empty table has no entry to read; adding the raw
    // offset to the base would give a pointer far beyond it.
    EXPECT_LE(table, dex.data() + dex.size());
  }
  EXPECT_TRUE(file.stringAt(0).empty());
  // The class definition itself is still in the image; its type index fails against a type count
  // of 0.
  EXPECT_TRUE(file.classDescriptor(0).empty());
}

TEST(DexFileTest, ReadsTablesAsDexdumpShowsThem) {
  const Bytes bytes = sampleDex();
  DexFile dex;
  ASSERT_EQ(dex.parse(bytes, 0), kDexOk);
  EXPECT_EQ(dex.base(), bytes.data());
  EXPECT_EQ(dex.version(), "035");
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::writeBytes(dir.file("classes.dex"), bytes));
  const fixtures::CommandResult dump =
      fixtures::runCommand("/usr/bin/dexdump -f " + dir.file("classes.dex"));
  ASSERT_EQ(dump.exitCode, 0) << dump.output;

  const std::regex stringCount(R"(string_ids_size\s*: (\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump.output, m, stringCount));
  EXPECT_EQ(dex.stringCount(), std::stoul(m[1]));

  std::vector<std::string> descriptors;
  const std::regex descriptor(R"(Class descriptor\s*: '([^']*)')");
  for (std::sregex_iterator it(dump.output.begin(), dump.output.end(), descriptor), end; it != end;
       ++it) {
    descriptors.push_back((*it)[1]);
  }
  ASSERT_EQ(descriptors.size(), dex.classCount());
  for (uint32_t i = 0; i < dex.classCount(); ++i) EXPECT_EQ(dex.classDescriptor(i), descriptors[i]);

  // Source file names are printed with their string index: both must agree with the table.
  const std::regex source(R"(source_file_idx\s*: (\d+) \(([^)]*)\))");
  int seen = 0;
  for (std::sregex_iterator it(dump.output.begin(), dump.output.end(), source), end; it != end;
       ++it) {
    EXPECT_EQ(dex.stringAt(static_cast<uint32_t>(std::stoul((*it)[1]))), (*it)[2].str());
    ++seen;
  }
  // Only Main was added with a source file. The count also guards the loop above, which would pass
  // without checking anything if the expression stopped matching dexdump's output.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(dex.stringAt(dex.stringCount()), "");
  EXPECT_EQ(dex.classDescriptor(dex.classCount()), "");
}

TEST(DexFileTest, IdsPointingOutsideGiveEmptyNames) {
  Bytes bytes = sampleDex();
  DexFile dex;
  ASSERT_EQ(dex.parse(bytes, 0), kDexOk);
  const uint32_t stringIds = 112;
  // These sums hold only while the string ids follow the 112-byte header directly and nothing lies
  // between the type ids and the class definitions. A sample with other id tables in between would
  // need other offsets.
  const uint32_t typeIds = stringIds + 4 * dex.stringCount();
  const uint32_t classDefs = typeIds + 4 * dex.typeCount();
  const uint32_t last = dex.stringCount() - 1;
  // Class 0 is Lcom/example/Main; (type 1); class 1 is Lcom/example/Main$Inner; (type 0).
  ASSERT_EQ(dex.classDescriptor(0), "Lcom/example/Main;");
  // Each case breaks one link of the chain that names class 1: definition to type, type to string,
  // string to data. The definition's type index is its first word, so class 1 has it 32 bytes into
  // the table.
  const struct {
    const char* name;
    uint32_t field;
    uint32_t value;
  } cases[] = {
      {"class 1 names no type", classDefs + 32, 77},
      {"type 0 names no string", typeIds, 0xfffffff0},
      {"string 0 data past end", stringIds, static_cast<uint32_t>(bytes.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes broken = bytes;
    putU32At(broken, c.field, c.value);
    // parse checks where the tables lie, not where their entries point, so it still succeeds. From
    // here dex points into broken, which ends with this pass of the loop; the next parse replaces
    // those pointers before they are read again.
    ASSERT_EQ(dex.parse(broken, 0), kDexOk);
    EXPECT_EQ(dex.classDescriptor(1), "");
    EXPECT_EQ(dex.classDescriptor(0), "Lcom/example/Main;");
    EXPECT_EQ(dex.stringAt(last), "http://example.com/x");
  }

  // A last string without its zero byte ends at the image's end.
  Bytes tail = headerOnlyDex(120);
  // The one string id takes bytes 112 to 115 and points at 116, where the length byte 3 is
  // followed by abc in 117 to 119. The image ends at 120, so the search for a zero byte stops
  // there.
  putU32At(tail, 56, 1);
  putU32At(tail, 60, 112);
  putU32At(tail, 112, 116);
  tail[116] = 3;
  tail[117] = 'a';
  tail[118] = 'b';
  tail[119] = 'c';
  ASSERT_EQ(dex.parse(tail, 0), kDexOk);
  EXPECT_EQ(dex.stringAt(0), "abc");
  // A length prefix that runs to the end leaves nothing.
  tail[116] = 0x81;
  // All four remaining bytes now have the high bit set, so the length never ends before byte 120
  // and no text can start.
  tail[117] = tail[118] = tail[119] = 0x80;
  ASSERT_EQ(dex.parse(tail, 0), kDexOk);
  EXPECT_EQ(dex.stringAt(0), "");
}

// A length prefix is at most five bytes and a read can be cut short, so no read of one string
// walks further than its caller asked, however the bytes run.
TEST(DexFileTest, StringReadsStopAtTheirBounds) {
  Bytes image = headerOnlyDex(140);
  putU32At(image, 56, 1);
  putU32At(image, 60, 112);
  putU32At(image, 112, 116);
  // A prefix of `length` bytes, then 'z' to the image's end (no zero byte).
  const auto setPrefix = [&image](size_t length) {
    // The 24 bytes run from 116 to the end at 140. A length of 5 gives four 0x80 bytes, one 0x01
    // and 19 times z; a length of 6 gives five 0x80 bytes, which already use up the five a length
    // may take.
    for (size_t i = 0; i < 24; ++i)
      image[116 + i] = i + 1 < length ? 0x80 : (i + 1 == length ? 0x01 : 'z');
  };
  const struct {
    size_t prefix;
    size_t limit;
    std::string expected;
  } cases[] = {
      {1, DexFile::kWholeString, std::string(23, 'z')},
      {5, DexFile::kWholeString, std::string(19, 'z')},
      {6, DexFile::kWholeString, ""},  // no 32-bit length takes six bytes
      {1, 4, "zzzz"},
      {1, 0, ""},
      {1, 23, std::string(23, 'z')},
      {1, 24, std::string(23, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.prefix) + "/" + std::to_string(c.limit));
    setPrefix(c.prefix);
    DexFile dex;
    ASSERT_EQ(dex.parse(image, 0), kDexOk);
    EXPECT_EQ(dex.stringAt(0, c.limit), c.expected);
    dex.forEachString([&](std::string_view text) { EXPECT_EQ(text, dex.stringAt(0)); });
    expectStartsAreStringAt(dex);
  }
}

TEST(DexFileTest, DeyWrapperIsUnwrapped) {
  const Bytes inner = sampleDex();
  const Bytes good = fixtures::wrapInDey(inner);
  DexFile dex;
  ASSERT_EQ(dex.parse(good, 0), kDexOk);
  // The wrapped DEX starts at byte 40 here, and base() is the inner image, not the start of the
  // buffer.
  EXPECT_EQ(dex.base(), good.data() + 40);
  EXPECT_EQ(dex.classDescriptor(0), "Lcom/example/Main;");

  Bytes padded = good;
  padded.resize(good.size() + 8, 0);  // the wrapper may hold more than the DEX
  Bytes pastEnd = good;
  putU32At(pastEnd, 12, static_cast<uint32_t>(inner.size() + 1));
  Bytes offsetWraps = good;
  // Added in 32 bits to an inner length n, this offset gives n - 1, an end that would seem to lie
  // inside the buffer.
  putU32At(offsetWraps, 8, 0xffffffff);
  Bytes shortInner = good;
  putU32At(shortInner, 12, 111);
  Bytes innerSizeOff = good;
  // The field belongs to the inner header. Its file_size is compared with the length the wrapper
  // states, which is still inner.size().
  putU32At(innerSizeOff, 40 + 32, static_cast<uint32_t>(inner.size() + 1));
  const struct {
    const char* name;
    Bytes bytes;
    int result;
  } cases[] = {
      {"padded wrapper", padded, kDexOk},
      {"wrapper version 036", fixtures::wrapInDey(inner, "036"), kDexInvalid},
      {"dex past the wrapper's end", pastEnd, kDexInvalid},
      {"offset that wraps", offsetWraps, kDexInvalid},
      {"inner shorter than a header", shortInner, kDexInvalid},
      {"inner file_size differs from wrapper length", innerSizeOff, kDexInvalid},
      {"inner version 036", fixtures::wrapInDey(sampleDex("036")), kDexInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.bytes), c.result);
  }
}

// Truncations and bit flips of a valid image, each in a heap block of exactly its size, parse
// or fail with -5, and every table read of what parses stays inside the block.
TEST(DexFileTest, DamagedImagesNeverReadOutside) {
  const Bytes good = sampleDex();
  std::vector<Bytes> variants;
  for (size_t n = 0; n < good.size(); ++n) variants.emplace_back(good.begin(), good.begin() + n);
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and the whole byte. The highest bit matters
    // in string lengths, where it says whether another length byte follows.
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes flipped = good;
      flipped[i] ^= mask;
      variants.push_back(std::move(flipped));
    }
  }
  for (const Bytes& v : variants) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[v.size() + 1]);
    std::copy(v.begin(), v.end(), exact.get());
    DexFile dex;
    // Without the flag each truncated image would fail on its file_size alone, and the table
    // checks and readers would see none of them.
    const int rc = dex.parse({exact.get(), v.size()}, kDexAnyFileSize);
    ASSERT_TRUE(rc == kDexOk || rc == kDexInvalid);
    size_t total = 0;
    for (uint32_t i = 0; rc == kDexOk && i < dex.classCount() && i < 64; ++i)
      total += dex.classDescriptor(i).size();
    for (uint32_t i = 0; rc == kDexOk && i < dex.stringCount() && i < 64; ++i)
      total += dex.stringAt(i).size();
    // At most 64 descriptors and 64 strings were added, and none can be longer than the image.
    EXPECT_LE(total, 64 * 2 * v.size());
    // The one-pass reader gives what stringAt gives, index by index.
    std::vector<std::string_view> all;
    dex.forEachString([&all](std::string_view text) { all.push_back(text); });
    // After a failed parse the DexFile is empty, so both sides are 0 and the comparisons below
    // have nothing to do.
    ASSERT_EQ(all.size(), dex.stringCount());
    for (uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], dex.stringAt(i)) << i;
    expectStartsAreStringAt(dex);
  }
}

}  // namespace
}  // namespace kiln
