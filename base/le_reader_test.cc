/*
 * Exercises the offset reads, the sequential cursor built on them and the raw loads and stores.
 * The reader and cursor cases concentrate on the end of the range, where a refused read must
 * change neither the output nor the position.
 */
#include "base/le_reader.h"

#include "base/le_cursor.h"
#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kiln {
namespace {

// Each byte is its offset plus one, so an expected value shows which offsets were read. Nine bytes
// let a u64 at offset 1 end exactly at the end.
const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(LeReader, ReadsLeastSignificantByteFirst) {
  const LeReader in(kBytes);
  uint16_t half = 0;
  uint32_t word = 0;
  uint64_t wide = 0;
  ASSERT_TRUE(in.u16(1, half));
  ASSERT_TRUE(in.u32(1, word));
  ASSERT_TRUE(in.u64(1, wide));
  EXPECT_EQ(half, 0x0302);
  EXPECT_EQ(word, 0x05040302u);
  EXPECT_EQ(wide, 0x0908070605040302u);
}

TEST(LeReader, FieldPastTheEndIsRefusedAndLeavesOutputAlone) {
  const LeReader in(kBytes);
  // kFar + 4 wraps to 2, which a plain comparison of off + n with the size would accept.
  constexpr size_t kFar = std::numeric_limits<size_t>::max() - 1;
  struct Case {
    size_t off;
    size_t n;
  };
  // Offsets whose sum with the width would wrap to a small number must fail too.
  for (const Case c : {Case{6, 4}, Case{9, 1}, Case{10, 0}, Case{kFar, 4}, Case{1, kFar}}) {
    SCOPED_TRACE(c.off);
    EXPECT_FALSE(in.has(c.off, c.n));
    EXPECT_TRUE(in.slice(c.off, c.n).empty());
  }
  uint32_t word = 7;
  EXPECT_FALSE(in.u32(6, word));
  EXPECT_FALSE(in.u32(kFar, word));
  EXPECT_EQ(word, 7u);
  // Zero bytes fit at the end itself, while offset 10 above is refused even for zero.
  EXPECT_TRUE(in.has(9, 0));
  EXPECT_TRUE(in.u32(5, word));
  EXPECT_FALSE(in.startsWith(8, "\x09\x0a"));
  EXPECT_TRUE(in.startsWith(7, "\x08\x09"));
}

TEST(LeCursor, FailedReadKeepsThePosition) {
  LeCursor cursor(kBytes);
  uint64_t wide = 0;
  uint32_t word = 0;
  ASSERT_TRUE(cursor.u32(word));
  // Only five bytes are left after the first u32. The next u32 then starts at offset 4, which
  // shows that this failure moved nothing.
  EXPECT_FALSE(cursor.u64(wide));
  EXPECT_EQ(cursor.remaining(), 5u);
  ASSERT_TRUE(cursor.u32(word));
  EXPECT_EQ(word, 0x08070605u);
  std::span<const uint8_t> rest;
  EXPECT_FALSE(cursor.take(2, rest));
  ASSERT_TRUE(cursor.take(1, rest));
  EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(LeCursor, PrefixedThatOverrunsRewindsPastItsLength) {
  const std::vector<uint8_t> fits = {2, 0, 0, 0, 0xaa, 0xbb, 0xcc};
  LeCursor good(fits);
  std::span<const uint8_t> value;
  ASSERT_TRUE(good.prefixed(value));
  EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.end()), (std::vector<uint8_t>{0xaa, 0xbb}));
  EXPECT_EQ(good.remaining(), 1u);

  // The length reads well but claims 4 bytes where one follows, so the cursor has to step back
  // over the length too.
  const std::vector<uint8_t> overruns = {4, 0, 0, 0, 0xaa};
  LeCursor bad(overruns);
  EXPECT_FALSE(bad.prefixed(value));
  EXPECT_EQ(bad.remaining(), overruns.size());
}

TEST(LittleEndian, StoreThenLoadGivesTheValueBack) {
  uint8_t bytes[8] = {};
  storeLe64(bytes, 0x0102030405060708u);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(loadLe64(bytes), 0x0102030405060708u);
  storeLe32(bytes, 0xdeadbeef);
  EXPECT_EQ(loadLe32(bytes), 0xdeadbeefu);
  storeLe16(bytes, 0xfffe);
  EXPECT_EQ(loadLe16(bytes), 0xfffe);
}

}  // namespace
}  // namespace kiln
