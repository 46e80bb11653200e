/*
 * Tests TlvInputStream against bytes written out by hand and against buffers made by
 * TlvOutputStream, which pins both the wire layout and the agreement of the two streams. Tables
 * pair bytes with a read and the value or error expected; expectError runs the failing reads.
 * Small stands for a struct with required and optional fields, while Nest, nestOf and depthOf
 * build and measure nesting for the depth limit. The streams borrow their bytes, so a buffer has
 * to stay alive until the reads over it are done.
 */
#include "codec/tlv_input_stream.h"

#include "codec/tlv_exception.h"
#include "codec/tlv_output_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace kiln {
namespace {

using Read = std::function<void(TlvInputStream&)>;

// Runs `read` over `bytes` and checks the exact class and text of what it throws.
void expectError(const Bytes& bytes, const Read& read, const std::type_info& type,
                 const std::string& message) {
  TlvInputStream in(bytes);
  try {
    read(in);
    // Reached only when the read returns normally; without it a read that wrongly succeeds would
    // pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    // typeid of a reference to a polymorphic object gives the class actually thrown, so a subclass
    // of the expected exception fails too. The names are compared as strings so that a failure
    // prints both.
    EXPECT_EQ(std::string(typeid(e).name()), type.name());
    EXPECT_EQ(e.what(), message);
  }
}

// Joins the parts in order, mostly to put a known field behind the bytes under test.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Only `a` is required: a struct without tag 0 fails to decode, while absent `b` and `c` keep what
// the destination held. The three tags leave all others free to serve as unknown fields.
struct Small {
  static constexpr const char* kTypeName = "Test.Small";
  int8_t a = 0;
  std::string b;
  int32_t c = 0;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.a, kRequired);
    f(1, self.b, kOptional);
    f(2, self.c, kOptional);
  }
  bool operator==(const Small&) const = default;
};

// Nests through a list of itself: each level is a struct and a list.
struct Nest {
  static constexpr const char* kTypeName = "Test.Nest";
  std::vector<Nest> kids;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    // An empty list is still written, since only kOmittedWhenDefault leaves a field out. The
    // innermost struct therefore takes two levels like the others, and n structs reach depth 2n.
    f(0, self.kids, kOptional);
  }
};

// Builds a chain of `structs` structs, counting the top one, so nestOf(1) is a single struct with
// an empty list. The loop starts at 1 for that reason. `level` stays valid because each list is
// resized once, before the pointer to its element is taken.
Nest nestOf(int structs) {
  Nest top;
  Nest* level = &top;
  for (int i = 1; i < structs; ++i) {
    level->kids.resize(1);
    level = &level->kids[0];
  }
  return top;
}

// Counts the structs along the first child, the inverse of nestOf: an empty list ends the chain
// and counts 1.
int depthOf(const Nest& nest) { return nest.kids.empty() ? 1 : 1 + depthOf(nest.kids[0]); }

// The rows stand on both sides of the boundary: 0xEA is tag 14 with type 10 in one byte, while tag
// 15 needs 0xF0 and a second byte 0x0F. One-byte buffers also leave fewer than two bytes, so they
// go through peekHeadNearEnd; the two-byte ones are read in place.
TEST(TlvInputStreamTest, HeadWithTagFifteenOrMoreTakesTwoBytes) {
  struct Case {
    Bytes bytes;
    uint8_t type, tag, size;
  } cases[] = {
      {{0x3C}, kTlvZero, 3, 1},
      {{0xEA}, kTlvStructBegin, 14, 1},
      {{0xF5, 0x14}, kTlvDouble, 20, 2},
      {{0xF0, 0x0F}, kTlvInt8, 15, 2},
      {{0xFB, 0xFF}, kTlvStructEnd, 255, 2},
  };
  for (const Case& c : cases) {
    // Widened to int so that the trace shows a number instead of a character.
    SCOPED_TRACE(int{c.bytes[0]});
    TlvInputStream in(c.bytes);
    TlvHead head = in.readHead();
    EXPECT_EQ(head.type, c.type);
    EXPECT_EQ(head.tag, c.tag);
    EXPECT_EQ(head.size, c.size);
    EXPECT_EQ(in.position(), c.size);
  }
}

// Every head here has tag 0, so the first byte is the wire type alone. 0xFF 0x7F read as a signed
// 16-bit number is -129 and must stay so in the 32-bit reader. 40000 is 0x9C40, which would turn
// negative as a signed 16-bit value, so it is carried as an int32.
TEST(TlvInputStreamTest, IntegerReadersAcceptNarrowerWidthsSignExtended) {
  struct Case {
    Bytes bytes;
    int widest;  // the narrowest reader that accepts the field, in bits
    int32_t value;
  } cases[] = {
      {{0x0C}, 8, 0},
      {{0x00, 0xFF}, 8, -1},
      {{0x00, 0x80}, 8, -128},
      {{0x00, 0x7F}, 8, 127},
      {{0x01, 0xFF, 0x7F}, 16, -129},
      {{0x01, 0x80, 0x00}, 16, -32768},
      {{0x02, 0x00, 0x00, 0x9C, 0x40}, 32, 40000},
      {{0x02, 0x80, 0x00, 0x00, 0x00}, 32, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A field is tried with its narrowest reader and then with the wider ones: a one-byte value
    // goes through all three, a four-byte value only through readInt32.
    if (c.widest <= 8) {
      TlvInputStream in(c.bytes);
      // No row expects 99, so a reader that leaves the destination untouched is caught.
      int8_t v = 99;
      in.readInt8(v, 0, kRequired);
      EXPECT_EQ(v, c.value);
    }
    if (c.widest <= 16) {
      TlvInputStream in(c.bytes);
      int16_t v = 99;
      in.readInt16(v, 0, kRequired);
      EXPECT_EQ(v, c.value);
    }
    TlvInputStream in(c.bytes);
    int32_t v = 99;
    in.readInt32(v, 0, kRequired);
    EXPECT_EQ(v, c.value);
    // The position must end at the last byte, which shows that the width consumed came from the
    // wire type and not from the destination.
    EXPECT_EQ(in.position(), c.bytes.size());
  }
}

// Round trip of the writer's field forms. Reads follow the order of writing because the stream
// moves forward over the fields it has read.
TEST(TlvInputStreamTest, ReadsWhatTheWriterWrote) {
  TlvOutputStream out;
  // 300 characters do not fit a one-byte length, so the long string form is needed. The zero byte
  // inside shows that the length decides where the text ends, not a terminator.
  std::string longText(300, 'q');
  longText[7] = '\0';
  out.writeString("", 0);
  out.writeString(longText, 1);
  out.writeBytes(Bytes{1, 2, 0xFF}, 2);
  out.writeStringList({"x", longText}, 3);
  out.writeInt32List({0, -1, 300, INT32_MAX}, 4);
  out.writeBytesMap({{"k1", {7}}, {"k0", {}}}, 5);
  out.writeTypedMap({{"a", {{"T1", {1}}, {"T2?", {}}}}}, 6);
  // Tag 200 is above 14 and takes the two-byte head; 70000 does not fit 16 bits.
  out.writeStruct(Small{-3, "s", 70000}, 200);
  TlvInputStream in(out.bytes());
  // Some destinations start with old content: the reads must replace it, not append to it. Three
  // old strings have to shrink to two, and the key "stale" has to disappear.
  std::string s0 = "junk", s1;
  Bytes b;
  std::vector<std::string> strings{"old", "old", "old"};
  std::vector<int32_t> ints;
  std::map<std::string, Bytes> map{{"stale", {}}};
  std::map<std::string, std::map<std::string, Bytes>> typed;
  Small small;
  in.readString(s0, 0, kRequired);
  in.readString(s1, 1, kRequired);
  in.readBytes(b, 2, kRequired);
  in.readList(strings, 3, kRequired);
  in.readList(ints, 4, kRequired);
  in.readMap(map, 5, kRequired);
  in.readMap(typed, 6, kRequired);
  in.readStruct(small, 200, kRequired);
  EXPECT_EQ(s0, "");
  EXPECT_EQ(s1, longText);
  EXPECT_EQ(b, (Bytes{1, 2, 0xFF}));
  EXPECT_EQ(strings, (std::vector<std::string>{"x", longText}));
  EXPECT_EQ(ints, (std::vector<int32_t>{0, -1, 300, INT32_MAX}));
  EXPECT_EQ(map, (std::map<std::string, Bytes>{{"k0", {}}, {"k1", {7}}}));
  EXPECT_EQ(typed.at("a").size(), 2u);
  EXPECT_EQ(typed.at("a").at("T1"), Bytes{1});
  EXPECT_EQ(small, (Small{-3, "s", 70000}));
  // Nothing is left over, so no reader stopped short of the end of its field.
  EXPECT_EQ(in.position(), out.bytes().size());
}

// Looking up one key reads the map as readMap reads it: the last of a repeated key, nothing for
// an absent one, and the same error for a damaged entry after the one looked up.
TEST(TlvInputStreamTest, MapValueIsTheOneReadMapKeeps) {
  TlvOutputStream out;
  out.writeBytesMap({{"k0", {1}}, {"k1", {2}}}, 0);
  const std::span<const uint8_t> written = out.bytes();
  const Bytes distinct(written.begin(), written.end());
  // Turns the key k1 into k0 in the encoded bytes, which gives a map with k0 twice: first with
  // value 1, then with value 2. The search finds the two key bytes, and the digit is the one after
  // the start of the match.
  Bytes repeated = distinct;
  const Bytes secondKey = {'k', '1'};
  *(std::search(repeated.begin(), repeated.end(), secondKey.begin(), secondKey.end()) + 1) = '0';
  for (const Bytes& bytes : {distinct, repeated}) {
    std::map<std::string, Bytes> map;
    TlvInputStream whole(bytes);
    whole.readMap(map, 0, kRequired);
    TlvInputStream one(bytes);
    // Compared with readMap over the same bytes: value 1 in the distinct buffer, value 2 in the
    // repeated one.
    const std::optional<TlvBytesView> value = one.readMapValue("k0", 0, kRequired);
    ASSERT_TRUE(value);
    // The value was written as a simple list, so it is a view into `bytes` and not a copy.
    EXPECT_FALSE(value->copied);
    EXPECT_EQ(Bytes(value->bytes().begin(), value->bytes().end()), map.at("k0"));
    // The whole map was consumed, so the lookup did not stop at the first match; stopping there
    // would miss a later repeat.
    EXPECT_EQ(one.position(), bytes.size());
  }
  TlvInputStream absent(distinct);
  // `required` speaks of the map, not of the key: the map is there, so a missing key gives an
  // empty result and no exception.
  EXPECT_FALSE(absent.readMapValue("k2", 0, kRequired));

  // Dropping the last byte damages the entry of k1, which stands after the k0 being looked up. The
  // lookup still has to fail.
  const Bytes cut(distinct.begin(), distinct.end() - 1);
  std::string message;
  const std::type_info* type = nullptr;
  try {
    TlvInputStream in(cut);
    std::map<std::string, Bytes> map;
    in.readMap(map, 0, kRequired);
  } catch (const std::exception& e) {
    message = e.what();
    // The type_info object outlives the exception, so the pointer may be used after the handler
    // ends.
    type = &typeid(e);
  }
  // Stops here if readMap did not throw, because `type` is dereferenced next.
  ASSERT_NE(type, nullptr);
  expectError(
      cut, [](TlvInputStream& in) { in.readMapValue("k0", 0, kRequired); }, *type, message);
}

// 0x19 is a list with tag 1, and 0x00 0x03 its count of three. The elements are 0x00 0x05 for 5,
// the lone zero head 0x0C for 0, and 0x00 0xFF, whose int8 value -1 becomes the byte 0xFF.
TEST(TlvInputStreamTest, ByteStringAlsoReadsAsAListOfInt8) {
  Bytes bytes = {0x19, 0x00, 0x03, 0x00, 0x05, 0x0C, 0x00, 0xFF};
  TlvInputStream in(bytes);
  Bytes b;
  in.readBytes(b, 1, kRequired);
  EXPECT_EQ(b, (Bytes{5, 0, 0xFF}));
}

// Looking for tag 5 passes tags 1 and 3 and stops before tag 7. Leaving that head unread is what
// lets an absent optional field be followed by a read of the next one.
TEST(TlvInputStreamTest, SkipToTagStopsAtALargerTagWithoutConsumingIt) {
  TlvOutputStream out;
  out.writeInt32(1, 1);
  out.writeString("three", 3);
  out.writeInt32(7, 7);
  TlvInputStream in(out.bytes());
  EXPECT_FALSE(in.skipToTag(5));
  size_t atSeven = in.position();
  EXPECT_EQ(in.peekHead().tag, 7);
  int32_t v = 42;
  in.readInt32(v, 5, kOptional);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(in.position(), atSeven);
  in.readInt32(v, 7, kRequired);
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(in.skipToTag(8));  // end of buffer
}

// 0x0B is a struct end whose tag bits are 0, so it must not pass for a field with tag 0. The field
// with tag 2 behind it lies outside the struct and must not be reached either.
TEST(TlvInputStreamTest, SkipToTagStopsAtStructEndWhateverItsTag) {
  Bytes bytes = {0x0B, 0x20, 0x01};
  TlvInputStream in(bytes);
  EXPECT_FALSE(in.skipToTag(0));
  EXPECT_FALSE(in.skipToTag(2));
  EXPECT_EQ(in.position(), 0u);
}

TEST(TlvInputStreamTest, EveryFieldTypeIsSkippedToTheNextTag) {
  // Several rows hold bytes that would mislead a skip that is off. The map's value is a struct
  // containing a field with tag 2 and value 9, the struct nests another struct with its own end,
  // and the simple list holds 0x20 bytes that look like heads of tag 2. The last row gives the
  // small tag 1 in the two-byte form.
  struct Case {
    const char* name;
    Bytes field;  // one field with tag 1
  } cases[] = {
      {"int8", {0x10, 0x05}},
      {"int16", {0x11, 0x01, 0x02}},
      {"int32", {0x12, 1, 2, 3, 4}},
      {"int64", {0x13, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"float", {0x14, 1, 2, 3, 4}},
      {"double", {0x15, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"short string", {0x16, 0x02, 'h', 'i'}},
      {"long string", {0x17, 0, 0, 0, 2, 'h', 'i'}},
      {"map", {0x18, 0x00, 0x01, 0x06, 0x01, 'k', 0x1A, 0x20, 0x09, 0x0B}},
      {"list", {0x19, 0x00, 0x02, 0x06, 0x00, 0x0A, 0x0B}},
      {"struct", {0x1A, 0x00, 0x01, 0x2A, 0x0C, 0x0B, 0x0B}},
      {"zero", {0x1C}},
      {"simple list", {0x1D, 0x00, 0x00, 0x03, 0x20, 0x20, 0x20}},
      {"two-byte head", {0xF0, 0x01, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x20 0x07 is an int8 with tag 2 and value 7. It is read correctly only if the skip ended
    // exactly behind the field.
    Bytes bytes = concat({c.field, {0x20, 0x07}});
    TlvInputStream in(bytes);
    int32_t v = 0;
    in.readInt32(v, 2, kRequired);
    EXPECT_EQ(v, 7);
  }
}

TEST(TlvInputStreamTest, StructSkipsUnknownTagsAndKeepsAbsentOptionals) {
  // a = 4, b and c absent, unknown tags 3 (a struct), 20 and 200, struct end.
  Bytes bytes = {0x0A, 0x00, 0x04, 0x3A, 0x10, 0x01, 0x0B, 0xF6, 0x14, 0x01,
                 'u',  0xF2, 0xC8, 0,    0,    0,    1,    0x0B, 0x10, 0x09};
  TlvInputStream in(bytes);
  // `b` and `c` start with values other than their defaults, which tells a field left unchanged
  // from one reset.
  Small small{0, "keep", 55};
  in.readStruct(small, 0, kRequired);
  EXPECT_EQ(small, (Small{4, "keep", 55}));
  int8_t after = 0;
  // This field has tag 1, the same as the struct's optional `b`. It must be left for the caller,
  // which holds only if decoding stops right after the struct end.
  in.readInt8(after, 1, kRequired);
  EXPECT_EQ(after, 9);
}

// In the overflow texts of these rows the number is the size of the buffer: an int32 cut to a
// three-byte buffer gives "over 3.". Failures met while searching for a tag appear differently, as
// a missing required field.
TEST(TlvInputStreamTest, EachDecodeErrorHasItsClassAndText) {
  // Shared by the struct rows, which capture it by reference; only the exception is checked, so
  // what a failed read leaves here does not matter.
  Small small;
  struct Case {
    const char* name;
    Bytes bytes;
    Read read;
    const std::type_info& type;
    const char* message;
  } cases[] = {
      {"peek past end",
       {0x01},
       [](auto& in) {
         char d[2];
         in.read(d, 2);
       },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 1."},
      {"peek offset past end",
       {0x01, 0x02},
       [](auto& in) {
         char d;
         // One byte at offset 2 of a two-byte buffer is just past the end.
         in.peek(&d, 1, 2);
       },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 2."},
      {"two-byte head cut",
       {0xF5},
       [](auto& in) { in.readHead(); },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 1."},
      {"int32 value cut",
       {0x02, 0x00, 0x01},
       [](auto& in) {
         int32_t v;
         in.readInt32(v, 0, true);
       },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 3."},
      {"required int32 absent",
       {},
       [](auto& in) {
         int32_t v;
         // The empty buffer gives the missing field error and not an overflow, because skipToTag
         // turns decode errors into false.
         in.readInt32(v, 3, true);
       },
       typeid(TlvDecodeRequireNotExist),
       "require field not exist, tag: 3"},
      {"required int8 absent",
       {0x30, 0x01},
       [](auto& in) {
         int8_t v;
         // The search stops at the head 0x30, which has tag 3, above the wanted 2. The text ends
         // with a full stop only for readInt8.
         in.readInt8(v, 2, true);
       },
       typeid(TlvDecodeRequireNotExist),
       "require field not exist, tag: 2."},
      {"required string after struct end",
       {0x0B},
       [](auto& in) {
         std::string v;
         // The struct end has tag 0, the wanted one, yet the string counts as absent.
         in.readString(v, 0, true);
       },
       typeid(TlvDecodeRequireNotExist),
       "require field not exist, tag: 0"},
      {"int8 from int16",
       {0x11, 0x01, 0x00},
       [](auto& in) {
         int8_t v;
         in.readInt8(v, 1, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'Char' type mismatch, tag: 1, get type: 1."},
      {"int16 from int32",
       {0x02, 0, 0, 0, 1},
       [](auto& in) {
         int16_t v;
         in.readInt16(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'Short' type mismatch, tag: 0, get type: 2."},
      {"int32 from string",
       {0x16, 0x00},
       [](auto& in) {
         int32_t v;
         in.readInt32(v, 1, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'Int32' type mismatch, tag: 1, get type: 6."},
      {"string from int8",
       {0x00, 0x01},
       [](auto& in) {
         std::string v;
         in.readString(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'string' type mismatch, tag: 0, get type: 0."},
      {"string too long",
       {0x27, 0x06, 0x40, 0x00, 0x01},
       [](auto& in) {
         std::string v;
         // 0x06400001 is 104857601, one above kTlvMaxStringSize.
         in.readString(v, 2, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid string size, tag: 2, size: 104857601"},
      {"string length negative",
       {0x07, 0xFF, 0xFF, 0xFF, 0xFF},
       [](auto& in) {
         std::string v;
         in.readString(v, 0, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid string size, tag: 0, size: -1"},
      {"byte list count negative",
       {0x19, 0x00, 0xFF},
       [](auto& in) {
         Bytes v;
         // The count is itself an integer field: 0xFF in an int8 is sign-extended to -1.
         in.readBytes(v, 1, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid size, tag: 1, type: 9, size: -1"},
      {"byte list element not int8",
       {0x09, 0x00, 0x01, 0x01, 0x00, 0x01},
       [](auto& in) {
         Bytes v;
         // The single element is an int16 field. Bytes written as a list are read with the int8
         // rules, hence the 'Char' text.
         in.readBytes(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'Char' type mismatch, tag: 0, get type: 1."},
      {"simple list inner head",
       {0x0D, 0x02},
       [](auto& in) {
         Bytes v;
         // A simple list must be followed by an int8 head; here it is 0x02, and its type 2 ends
         // the message.
         in.readBytes(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "type mismatch, tag: 0, type: 13, 2"},
      {"simple list length negative",
       {0x1D, 0x00, 0x00, 0xFF},
       [](auto& in) {
         Bytes v;
         in.readBytes(v, 1, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid size, tag: 1, type: 13, 0, size: -1"},
      {"bytes from string",
       {0x06, 0x00},
       [](auto& in) {
         Bytes v;
         in.readBytes(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "type mismatch, tag: 0, type: 6"},
      {"list from map",
       {0x18, 0x0C},
       [](auto& in) {
         std::vector<std::string> v;
         in.readList(v, 1, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'vector' type mismatch, tag: 1, get type: 8."},
      {"list count negative",
       {0x09, 0x00, 0xFE},
       [](auto& in) {
         std::vector<int32_t> v;
         in.readList(v, 0, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid size, tag: 0, type: 9, size: -2"},
      {"map from list",
       {0x09, 0x0C},
       [](auto& in) {
         std::map<std::string, Bytes> v;
         in.readMap(v, 0, true);
       },
       typeid(TlvDecodeMismatch),
       "read 'map' type mismatch, tag: 0, get type: 9."},
      {"map count negative",
       {0x08, 0x00, 0xFF},
       [](auto& in) {
         std::map<std::string, Bytes> v;
         in.readMap(v, 0, true);
       },
       typeid(TlvDecodeInvalidValue),
       "invalid map, tag: 0, size: -1"},
      {"map value absent",
       {0x08, 0x00, 0x01, 0x06, 0x00, 0x0B, 0x0B},
       [](auto& in) {
         std::map<std::string, Bytes> v;
         // The entry has an empty key with tag 0, then a struct end where the value with tag 1
         // should stand.
         in.readMap(v, 0, true);
       },
       typeid(TlvDecodeRequireNotExist),
       "require field not exist, tag: 1"},
      {"struct from list",
       {0x19, 0x0C},
       [&](auto& in) { in.readStruct(small, 1, true); },
       typeid(TlvDecodeMismatch),
       "read 'struct' type mismatch, tag: 1, get type: 9."},
      {"struct without end",
       {0x0A, 0x00, 0x05, 0x2C},
       [&](auto& in) { in.readStruct(small, 0, true); },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 4."},
      {"skip type above 13",
       {},
       [](auto& in) { in.skipField(14); },
       typeid(TlvDecodeMismatch),
       "skipField with invalid type, type value:14."},
      {"skip simple list inner head",
       {0x02},
       [](auto& in) { in.skipField(kTlvSimpleList); },
       typeid(TlvDecodeMismatch),
       "skipField with invalid type, type value: 13, 2."},
      {"skip string past end",
       {0x05, 'a'},
       [](auto& in) { in.skipField(kTlvShortString); },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 2."},
      {"skip simple list length negative",
       {0x00, 0x00, 0xFF},
       [](auto& in) { in.skipField(kTlvSimpleList); },
       typeid(TlvDecodeException),
       "buffer overflow when peekBuf, over 3."},
      {"field unskippable before wanted tag",
       {0x1E, 0x20, 0x01},
       [](auto& in) {
         int32_t v;
         // 0x1E is a field with tag 1 and the invalid type 14. It cannot be skipped, so tag 2 is
         // reported as missing although its bytes follow.
         in.readInt32(v, 2, true);
       },
       typeid(TlvDecodeRequireNotExist),
       "require field not exist, tag: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.bytes, c.read, c.type, c.message);
  }
}

// The limits rest on the smallest encoding of an element: one byte for an integer, the zero head,
// and two for a string or a struct. A new element type needs its own minimum, since one set too
// high would reject valid lists.
TEST(TlvInputStreamTest, CountsBeyondTheBytesLeftAreRejectedBeforeAllocating) {
  Small small;
  struct Case {
    const char* name;
    Bytes bytes;
    Read read;
    const char* message;
  } cases[] = {
      {"string list",
       {0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},
       [](auto& in) {
         std::vector<std::string> v;
         in.readList(v, 0, true);
       },
       "invalid size, tag: 0, type: 9, size: 2147483647"},
      {"string list one short",
       {0x09, 0x00, 0x02, 0x06, 0x00, 0x06},
       [](auto& in) {
         std::vector<std::string> v;
         // Two strings need at least four bytes, a head and a length for each, and only three are
         // left.
         in.readList(v, 0, true);
       },
       "invalid size, tag: 0, type: 9, size: 2"},
      {"int list",
       {0x19, 0x00, 0x03, 0x0C, 0x0C},
       [](auto& in) {
         std::vector<int32_t> v;
         // Three integers need at least three bytes, and two are left.
         in.readList(v, 1, true);
       },
       "invalid size, tag: 1, type: 9, size: 3"},
      {"struct list",
       {0x09, 0x02, 0x00, 0x0F, 0x42, 0x40, 0x0A, 0x0B},
       [](auto& in) {
         std::vector<Small> v;
         // 0x000F4240 is 1000000, while the two bytes left hold one empty struct.
         in.readList(v, 0, true);
       },
       "invalid size, tag: 0, type: 9, size: 1000000"},
      {"byte list",
       {0x09, 0x02, 0x40, 0x00, 0x00, 0x00},
       [](auto& in) {
         Bytes v;
         in.readBytes(v, 0, true);
       },
       "invalid size, tag: 0, type: 9, size: 1073741824"},
      {"simple list",
       {0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x01},
       [](auto& in) {
         Bytes v;
         in.readBytes(v, 0, true);
       },
       "invalid size, tag: 0, type: 13, 0, size: 2147483647"},
      {"map",
       {0x08, 0x02, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x1D, 0x00, 0x0C},
       [](auto& in) {
         std::map<std::string, Bytes> v;
         // The bytes left hold one complete entry, an empty key and an empty byte string, so only
         // the count 0x10000000 is wrong.
         in.readMap(v, 0, true);
       },
       "invalid map, tag: 0, size: 268435456"},
      {"long string",
       {0x07, 0x00, 0x00, 0x03, 0xE8, 'a', 'b', 'c'},
       [](auto& in) {
         std::string v;
         // 1000 is far below the string limit, so it is the three bytes left that reject it.
         in.readString(v, 0, true);
       },
       "invalid string size, tag: 0, size: 1000"},
      {"short string",
       {0x06, 0x04, 'a', 'b', 'c'},
       [](auto& in) {
         std::string v;
         in.readString(v, 0, true);
       },
       "invalid string size, tag: 0, size: 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The class is the same for the whole table, so the rows carry only the text.
    expectError(c.bytes, c.read, typeid(TlvDecodeInvalidValue), c.message);
  }
  // Exactly as many zero elements as bytes left is a valid list.
  Bytes exact = {0x09, 0x00, 0x02, 0x0C, 0x0C};
  // Guards the other side of the bound: a check that is too strict by one would refuse this list.
  TlvInputStream in(exact);
  std::vector<int32_t> ints{5};
  in.readList(ints, 0, kRequired);
  EXPECT_EQ(ints, (std::vector<int32_t>{0, 0}));
}

TEST(TlvInputStreamTest, ListGrowsOnlyAsItsElementsDecode) {
  // Count 4 fits the bytes left, but the second element is a string, not a struct.
  Bytes bytes = {0x09, 0x00, 0x04, 0x0A, 0x00, 0x01, 0x0B, 0x06, 0x00, 0x0C, 0x0C, 0x0C};
  // Nine bytes follow the count, enough for four elements of two bytes, so the count passes and
  // the failure comes from the second element.
  TlvInputStream in(bytes);
  // Starts with nine elements to show that the old content is cleared before decoding.
  std::vector<Small> list(9);
  EXPECT_THROW(in.readList(list, 0, kRequired), TlvDecodeMismatch);
  // The second element is added before it is decoded, so the failed one remains. A list sized from
  // the count would hold four.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Small{1, "", 0}));
}

// Skipping does not compare the count with the bytes left. It ends anyway because a skipped field
// takes at least one byte: after the two zero fields the buffer is used up, and the error becomes
// a missing tag.
TEST(TlvInputStreamTest, SkippingAHugeCountEndsAtTheBufferEnd) {
  for (uint8_t type : {kTlvList, kTlvMap}) {
    SCOPED_TRACE(int{type});
    Bytes bytes = {static_cast<uint8_t>(0x10 | type), 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x0C, 0x0C};
    expectError(
        bytes,
        [](auto& in) {
          int32_t v;
          in.readInt32(v, 2, true);
        },
        typeid(TlvDecodeRequireNotExist), "require field not exist, tag: 2");
  }
}

TEST(TlvInputStreamTest, TenThousandNestedStructHeadsThrowInsteadOfRecursing) {
  // 0x0A opens a struct with tag 0 and none is closed, so each byte goes one level deeper until
  // level 65 is refused.
  Bytes structHeads(10000, 0x0A);
  expectError(
      structHeads, [](auto& in) { in.skipToStructEnd(); }, typeid(TlvDecodeInvalidValue),
      "nesting too deep, depth: 65");

  // The same depth met during the search for tag 2: skipToTag swallows the nesting error, so the
  // caller sees only a missing field.
  Bytes unknownField = concat({Bytes(10000, 0x1A), {0x20, 0x01}});
  expectError(
      unknownField,
      [](auto& in) {
        int32_t v;
        in.readInt32(v, 2, true);
      },
      typeid(TlvDecodeRequireNotExist), "require field not exist, tag: 2");

  Bytes nestedLists;
  // Four bytes make two levels: a struct, then its list with one element, which is the next
  // struct. Level 65 is the 33rd struct, met while reading and not while skipping, so the nesting
  // error reaches the caller.
  for (int i = 0; i < 10000; ++i) nestedLists.insert(nestedLists.end(), {0x0A, 0x09, 0x00, 0x01});
  expectError(
      nestedLists,
      [](auto& in) {
        Nest n;
        in.readStruct(n, 0, true);
      },
      typeid(TlvDecodeInvalidValue), "nesting too deep, depth: 65");

  Bytes nestedMaps;
  // A map with tag 1 and one entry: the key is a zero field, and the value is the next map.
  // Skipping does not mind that the key is no string.
  for (int i = 0; i < 10000; ++i) nestedMaps.insert(nestedMaps.end(), {0x18, 0x00, 0x01, 0x0C});
  expectError(
      concat({nestedMaps, {0x20, 0x01}}),
      [](auto& in) {
        int32_t v;
        in.readInt32(v, 2, true);
      },
      typeid(TlvDecodeRequireNotExist), "require field not exist, tag: 2");
}

TEST(TlvInputStreamTest, NestingUpToTheLimitDecodesAndSkips) {
  struct Case {
    int structs;  // each struct and its list take one level: 32 structs reach depth 64
    bool fits;
  } cases[] = {{1, true}, {32, true}, {33, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.structs);
    TlvOutputStream out;
    out.writeStruct(nestOf(c.structs), 1);
    out.writeInt32(5, 2);
    // Two streams over the same bytes: one decodes the nested value, the other skips it to reach
    // tag 2. Both must give up at the same depth.
    TlvInputStream read(out.bytes());
    Nest nest;
    TlvInputStream skip(out.bytes());
    int32_t after = 0;
    if (c.fits) {
      read.readStruct(nest, 1, kRequired);
      EXPECT_EQ(depthOf(nest), c.structs);
      skip.readInt32(after, 2, kRequired);
      EXPECT_EQ(after, 5);
    } else {
      EXPECT_THROW(read.readStruct(nest, 1, kRequired), TlvDecodeInvalidValue);
      // Tag 2 is present in the bytes but lies behind a value that is too deep to skip.
      EXPECT_THROW(skip.readInt32(after, 2, kRequired), TlvDecodeRequireNotExist);
    }
  }
}

// A stream that reads again bytes once read some levels deep counts from there: the limit cuts in
// where it cut in for the first reader.
TEST(TlvInputStreamTest, StreamStartedAtADepthReachesTheLimitThatMuchSooner) {
  // 2 + 2 * 31 is 64 and fits; 2 + 2 * 32 is 66 and does not. From depth 63 the struct takes level
  // 64 and its empty list level 65; from 64 the struct itself is already too deep.
  struct Case {
    int depth;
    int structs;  // each struct and its list take one level
    bool fits;
  } cases[] = {{0, 32, true}, {2, 31, true}, {2, 32, false}, {63, 1, false}, {64, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " " << c.structs);
    TlvOutputStream out;
    out.writeStruct(nestOf(c.structs), 0);
    TlvInputStream in(out.bytes(), c.depth);
    Nest nest;
    if (c.fits) {
      in.readStruct(nest, 0, kRequired);
      EXPECT_EQ(depthOf(nest), c.structs);
    } else {
      EXPECT_THROW(in.readStruct(nest, 0, kRequired), TlvDecodeInvalidValue);
    }
  }
}

TEST(TlvInputStreamTest, NewBufferRestartsAtPositionZero) {
  Bytes first = {0x00, 0x01};
  TlvInputStream in(first);
  int32_t v = 0;
  in.readInt32(v, 0, kRequired);
  EXPECT_EQ(in.position(), 2u);
  // A named variable, because setBuffer refuses a temporary vector, whose bytes would be gone
  // before the read.
  Bytes next{0x1C};
  in.setBuffer(next);
  EXPECT_EQ(in.position(), 0u);
  // Set to 9 so that the 0 checked below must come from the zero field 0x1C.
  v = 9;
  in.readInt32(v, 1, kRequired);
  EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace kiln
