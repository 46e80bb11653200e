/*
 * Pins the exact bytes TlvOutputStream emits, from single heads through integers, strings, lists
 * and maps to whole structs, and then how its buffer grows. Expected output is spelled out as byte
 * literals, so a format change fails here even if the reader changes with it. Fields written one
 * after another to a stream follow each other in its buffer; a test that wants a clean start on
 * the same stream calls reset().
 */
#include "codec/tlv_output_stream.h"

#include "codec/tlv_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

// Returns a copy, so the result survives later writes to the stream and compares directly with a
// Bytes literal.
Bytes written(const TlvOutputStream& out) { return out.toBytes(); }

// A head byte is tag << 4 | type: struct begin (10) at tag 1 gives 0x1A. A high nibble of 15
// announces a separate tag byte, so tag 15 itself already needs two bytes.
TEST(TlvOutputStreamTest, HeadTakesOneByteBelowTagFifteenAndTwoFromIt) {
  struct Case {
    uint8_t type, tag;
    Bytes bytes;
  } cases[] = {
      {kTlvInt32, 0, {0x02}},         {kTlvStructBegin, 1, {0x1A}},
      {kTlvZero, 14, {0xEC}},         {kTlvZero, 15, {0xFC, 0x0F}},
      {kTlvDouble, 20, {0xF5, 0x14}}, {kTlvSimpleList, 255, {0xFD, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " tag " << int{c.tag});
    TlvOutputStream out;
    out.writeHead(c.type, c.tag);
    EXPECT_EQ(written(out), c.bytes);
  }
}

// The cases sit on both sides of each width limit: 127 fits int8, while 128 would read back as
// -128 there and so becomes int16 0x0080. Zero has no payload; at tag 3 it is the single byte
// 0x3C.
TEST(TlvOutputStreamTest, Int32TakesTheSmallestWidthThatHoldsIt) {
  struct Case {
    int32_t value;
    uint8_t tag;
    Bytes bytes;
  } cases[] = {
      {0, 3, {0x3C}},
      {1, 0, {0x00, 0x01}},
      {-1, 0, {0x00, 0xFF}},
      {127, 0, {0x00, 0x7F}},
      {-128, 0, {0x00, 0x80}},
      {128, 0, {0x01, 0x00, 0x80}},
      {-129, 1, {0x11, 0xFF, 0x7F}},
      {32767, 0, {0x01, 0x7F, 0xFF}},
      {-32768, 0, {0x01, 0x80, 0x00}},
      {32768, 0, {0x02, 0x00, 0x00, 0x80, 0x00}},
      {40000, 0, {0x02, 0x00, 0x00, 0x9C, 0x40}},
      {-32769, 2, {0x22, 0xFF, 0xFF, 0x7F, 0xFF}},
      {INT32_MIN, 0, {0x02, 0x80, 0x00, 0x00, 0x00}},
      {INT32_MAX, 15, {0xF2, 0x0F, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TlvOutputStream out;
    out.writeInt32(c.value, c.tag);
    EXPECT_EQ(written(out), c.bytes);
  }
}

// The length is unsigned, so 255 still fits one byte (0xFF). From 256 on the head type changes
// from 6 to 7 and four length bytes follow: 70000 is 0x00011170.
TEST(TlvOutputStreamTest, StringsBelow256BytesTakeOneLengthByte) {
  struct Case {
    size_t size;
    Bytes prefix;
  } cases[] = {
      {0, {0x16, 0x00}},
      {255, {0x16, 0xFF}},
      {256, {0x17, 0x00, 0x00, 0x01, 0x00}},
      {70000, {0x17, 0x00, 0x01, 0x11, 0x70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TlvOutputStream out;
    std::string text(c.size, 'x');
    out.writeString(text, 1);
    Bytes expected = c.prefix;
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(written(out), expected);
  }
}

TEST(TlvOutputStreamTest, StringAboveTheLimitThrowsAndWritesNothing) {
  TlvOutputStream out;
  std::string limit(kTlvMaxStringSize, 'a');
  out.writeString(limit, 0);
  // Five bytes precede the text: a one-byte head and the four-byte length.
  EXPECT_EQ(out.bytes().size(), 5 + limit.size());
  // Emptying the stream first lets the final check prove that the failed call appended not even a
  // head.
  out.reset();
  limit.push_back('a');
  try {
    out.writeString(limit, 7);
    FAIL() << "no exception";
  } catch (const TlvDecodeInvalidValue& e) {
    EXPECT_STREQ(e.what(), "invalid string size, tag: 7, size: 104857601");
  }
  EXPECT_TRUE(out.bytes().empty());
}

// The length goes through writeInt32, so an empty value ends in the zero head 0x0C, while length 2
// takes an int8 head and a byte (0x00, 0x02).
TEST(TlvOutputStreamTest, ByteStringIsASimpleListWithInnerHeadAndLength) {
  TlvOutputStream out;
  out.writeBytes(Bytes{}, 1);
  EXPECT_EQ(written(out), (Bytes{0x1D, 0x00, 0x0C}));
  out.reset();
  out.writeBytes(Bytes{0xAB, 0x00}, 16);
  EXPECT_EQ(written(out), (Bytes{0xFD, 0x10, 0x00, 0x00, 0x02, 0xAB, 0x00}));
}

TEST(TlvOutputStreamTest, ListsCarryTheirCountThenElementsUnderTagZero) {
  TlvOutputStream out;
  out.writeStringList({"a", ""}, 2);
  // Elements shrink one by one: 0 becomes 0x0C, 300 (0x012C) an int16.
  out.writeInt32List({0, 300}, 3);
  out.writeInt32List({}, 4);
  EXPECT_EQ(written(out), (Bytes{0x29, 0x00, 0x02, 0x06, 0x01, 'a', 0x06, 0x00,  //
                                 0x39, 0x00, 0x02, 0x0C, 0x01, 0x01, 0x2C,       //
                                 0x49, 0x0C}));
}

TEST(TlvOutputStreamTest, MapsWriteEntriesInAscendingKeyOrder) {
  TlvOutputStream out;
  out.writeBytesMap({{"b", {0x01}}, {"a", {}}}, 0);
  EXPECT_EQ(written(out), (Bytes{0x08, 0x00, 0x02,                   //
                                 0x06, 0x01, 'a', 0x1D, 0x00, 0x0C,  //
                                 0x06, 0x01, 'b', 0x1D, 0x00, 0x00, 0x01, 0x01}));
  out.reset();
  // The inner map is the value of the outer entry, hence its head 0x18: type 8 under tag 1.
  out.writeTypedMap({{"k", {{"T", {}}}}}, 0);
  EXPECT_EQ(written(out), (Bytes{0x08, 0x00, 0x01, 0x06, 0x01, 'k',  //
                                 0x18, 0x00, 0x01, 0x06, 0x01, 'T', 0x1D, 0x00, 0x0C}));
}

struct Pair {
  static constexpr const char* kTypeName = "Test.Pair";
  int8_t small = 0;
  std::string name;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.small, kRequired);
    // Tag 20 forces the two-byte head 0xF6, 0x14 inside a struct.
    f(20, self.name, kOptional);
  }
};

TEST(TlvOutputStreamTest, StructsWriteAllFieldsBetweenBeginAndEnd) {
  TlvOutputStream out;
  out.writeStruct(Pair{5, "n"}, 1);
  // A default Pair still writes both fields, the empty name as 0xF6, 0x14, 0x00: kOptional does
  // not leave out defaults.
  out.writeStructList(std::vector<Pair>{Pair{}}, 2);
  EXPECT_EQ(written(out), (Bytes{0x1A, 0x00, 0x05, 0xF6, 0x14, 0x01, 'n', 0x0B,  //
                                 0x29, 0x00, 0x01, 0x0A, 0x0C, 0xF6, 0x14, 0x00, 0x0B}));
}

// A field added later with kOmittedWhenDefault: while it holds its default, the struct is written
// exactly as Pair was.
struct PairWithNote {
  static constexpr const char* kTypeName = "Test.Pair";
  int8_t small = 0;
  std::string name;
  Bytes note;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.small, kRequired);
    f(20, self.name, kOptional);
    // The writer compares with Bytes{}, so a note explicitly set to empty is left out too.
    f(21, self.note, kOmittedWhenDefault);
  }
};

TEST(TlvOutputStreamTest, FieldOmittedWhenDefaultIsWrittenOnlyWhenSet) {
  TlvOutputStream plain;
  plain.writeStruct(Pair{5, "n"}, 1);
  TlvOutputStream unset;
  unset.writeStruct(PairWithNote{5, "n", {}}, 1);
  EXPECT_EQ(written(unset), written(plain));
  TlvOutputStream set;
  set.writeStruct(PairWithNote{5, "n", {0xAB}}, 1);
  EXPECT_EQ(written(set), (Bytes{0x1A, 0x00, 0x05, 0xF6, 0x14, 0x01, 'n',  //
                                 0xFD, 0x15, 0x00, 0x00, 0x01, 0xAB, 0x0B}));
}

TEST(TlvOutputStreamTest, GrowthAllocatesTwiceTheNeededSizeAndResetKeepsIt) {
  TlvOutputStream out;
  EXPECT_EQ(out.capacity(), 0u);
  out.writeHead(kTlvZero, 0);  // needs 1
  EXPECT_EQ(out.capacity(), 2u);
  out.writeHead(kTlvZero, 0);  // 2 fits
  EXPECT_EQ(out.capacity(), 2u);
  // Head and value are appended separately, so this one call can grow the buffer twice.
  out.writeInt32(40000, 0);  // head: 3 > 2 -> 6; value: 7 > 6 -> 14
  EXPECT_EQ(out.capacity(), 14u);
  EXPECT_EQ(written(out), (Bytes{0x0C, 0x0C, 0x02, 0x00, 0x00, 0x9C, 0x40}));
  out.reset();
  EXPECT_TRUE(out.bytes().empty());
  EXPECT_EQ(out.capacity(), 14u);
  out.writeString(std::string(20, 'z'), 0);  // 2 fit, then 22 > 14 -> 44
  EXPECT_EQ(out.capacity(), 44u);
  EXPECT_EQ(out.bytes().size(), 22u);
}

}  // namespace
}  // namespace kiln
