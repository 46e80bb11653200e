/*
 * Checks element reading, cursor movement and integer trimming against byte strings written out by
 * hand. The reading cases run through one table that holds the expected outcome and sizes, with
 * nestedIndefinite building the inputs on either side of the depth bound. The cursor test is a
 * single sequence in which each call depends on where the one before it left the cursor.
 */
#include "crypto/der_reader.h"

#include "tools/fixtures/pkcs7_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;

// `depth` constructed elements of indefinite length, one inside the other, around an INTEGER.
Bytes nestedIndefinite(int depth) {
  // A depth of 2 gives 30 80 30 80 02 01 07 00 00 00 00: four bytes per level and three for the
  // INTEGER.
  Bytes out;
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x30, 0x80});
  out.insert(out.end(), {0x02, 0x01, 0x07});
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x00, 0x00});
  return out;
}

TEST(DerReaderTest, ElementsReadInTheFormsAllowed) {
  const struct {
    const char* name;
    Bytes in;
    DerLengths lengths;
    bool reads;
    size_t whole, contents;  // sizes, when it reads
  } cases[] = {
      {"short length", {0x04, 0x02, 0xaa, 0xbb, 0xcc}, DerLengths::kDefiniteOnly, true, 4, 2},
      {"long length with leading zeros", {0x04, 0x83, 0, 0, 1, 0xaa}, DerLengths::kDefiniteOnly,
       true, 6, 1},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0xaa}, DerLengths::kIndefiniteToo, false,
       0, 0},
      {"length past the end", {0x04, 0x03, 0xaa}, DerLengths::kIndefiniteToo, false, 0, 0},
      {"length bytes past the end", {0x04, 0x82, 0x01}, DerLengths::kIndefiniteToo, false, 0, 0},
      {"a multi-byte tag", {0x1f, 0x81, 0x01, 0x00}, DerLengths::kIndefiniteToo, false, 0, 0},
      {"one byte", {0x04}, DerLengths::kIndefiniteToo, false, 0, 0},
      {"indefinite", {0x30, 0x80, 0x05, 0x00, 0x00, 0x00, 0xff}, DerLengths::kIndefiniteToo, true,
       6, 2},
      {"indefinite where only definite reads", {0x30, 0x80, 0x00, 0x00},
       DerLengths::kDefiniteOnly, false, 0, 0},
      {"indefinite primitive", {0x04, 0x80, 0x00, 0x00}, DerLengths::kIndefiniteToo, false, 0, 0},
      {"indefinite without its end", {0x30, 0x80, 0x05, 0x00}, DerLengths::kIndefiniteToo, false,
       0, 0},
      {"nested to the bound", nestedIndefinite(kDerMaxDepth), DerLengths::kIndefiniteToo, true,
       nestedIndefinite(kDerMaxDepth).size(), nestedIndefinite(kDerMaxDepth).size() - 4},
      {"nested past the bound", nestedIndefinite(kDerMaxDepth + 1), DerLengths::kIndefiniteToo,
       false, 0, 0},
  };
  // At the bound, the 32 constructed elements are read at depths 0 to 31 and the INTEGER at 32,
  // which still passes; one more level puts it at 33 and the whole read fails. The outer contents
  // are four bytes shorter than the whole: two of header and two of end marker.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DerElement element;
    ASSERT_EQ(readDerElement(c.in, element, c.lengths), c.reads);
    if (!c.reads) continue;
    EXPECT_EQ(element.tag, c.in[0]);
    // The same address shows that the element is a view into the input and not a copy.
    EXPECT_EQ(element.whole.data(), c.in.data());
    EXPECT_EQ(element.whole.size(), c.whole);
    EXPECT_EQ(element.contents.size(), c.contents);
  }
}

TEST(DerReaderTest, CursorTakesOnlyWhatItIsAskedFor) {
  const Bytes in = {0x02, 0x01, 0x05, 0xa0, 0x00, 0x04, 0x01, 0x09};
  DerCursor cursor(in);
  DerElement element;
  EXPECT_FALSE(cursor.next(kDerOctetString, element));  // an INTEGER comes first
  // This succeeds only because the refused call before it took nothing.
  EXPECT_TRUE(cursor.next(kDerInteger, element));
  EXPECT_FALSE(cursor.optional(kDerContext1, element));
  EXPECT_TRUE(cursor.optional(kDerContext0, element));
  EXPECT_TRUE(cursor.any(element));
  EXPECT_EQ(element.tag, kDerOctetString);
  EXPECT_TRUE(cursor.atEnd());
  EXPECT_FALSE(cursor.any(element));
}

TEST(DerReaderTest, MinimalIntegerDropsRedundantSignBytes) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {{0x00, 0x7f}, {0x7f}}, {{0x00, 0x80}, {0x00, 0x80}}, {{0xff, 0x80}, {0x80}},
      {{0xff, 0x7f}, {0xff, 0x7f}}, {{0x00, 0x00, 0x01}, {0x01}}, {{0x00}, {0x00}}, {{}, {}},
  };
  // 00 80 keeps its zero, since 80 alone would read as negative, and 00 00 01 takes two rounds of
  // the loop. A single byte or empty contents stay as they are because trimming needs at least two
  // bytes.
  for (const auto& c : cases) {
    const std::span<const uint8_t> minimal = minimalInteger(c.in);
    EXPECT_EQ(Bytes(minimal.begin(), minimal.end()), c.out);
  }
}

}  // namespace
}  // namespace kiln
