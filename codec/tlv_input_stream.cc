/*
 * Decodes tagged fields from a borrowed buffer with one cursor, position_, that moves only forward
 * until setBuffer starts again. A read by tag goes through skipToTag, which passes over lower
 * tags, then takes the head and the value; fields must therefore be asked for in ascending tag
 * order. Containers reuse the same readers for their parts, with tag 0 for list elements and map
 * keys and tag 1 for map values. Lengths and counts are compared with the bytes left before
 * storage is sized from them, and DepthGuard counts the nesting shared by reading and skipping.
 */
#include "codec/tlv_input_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kiln {
namespace {

// Smallest encodings of one element, used to bound counts by the bytes left: a zero integer is
// one head; an empty string a head and a length byte; a map entry an empty key and an empty value.
constexpr size_t kMinIntElement = 1;
constexpr size_t kMinStringElement = 2;
constexpr size_t kMinMapEntry = 4;

// The attribute lets the compiler check arguments against the format. vsnprintf cuts longer
// messages to 159 characters plus the terminator.
[[gnu::format(printf, 1, 2)]] std::string formatMessage(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// The check comes before the increment because a constructor that throws gets no destructor call;
// counting first would leave depth_ one too high. A guard taken at depth 63 succeeds, the next one
// throws.
TlvInputStream::DepthGuard::DepthGuard(TlvInputStream& in) : in_(in) {
  if (in.depth_ >= kTlvMaxDepth) {
    throw TlvDecodeInvalidValue(formatMessage("nesting too deep, depth: %d", in.depth_ + 1));
  }
  ++in.depth_;
}

// depth_ needs no reset: each guard gives its level back, also when an exception unwinds through
// it.
void TlvInputStream::setBuffer(std::span<const uint8_t> data) {
  data_ = data;
  position_ = 0;
}

// The first comparison keeps the subtraction in the second from wrapping, and offset + n is never
// formed, so it cannot overflow. With 3 bytes left, offset 1 and n 3, the test 3 > 2 throws.
void TlvInputStream::peek(void* dst, size_t n, size_t offset) const {
  if (offset > remaining() || n > remaining() - offset) {
    throw TlvDecodeException(formatMessage("buffer overflow when peekBuf, over %u.",
                                           static_cast<unsigned>(data_.size())));
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(dst, data_.data() + position_ + offset, n);
}

// peek throws before the position changes, so a failed read consumes nothing.
void TlvInputStream::read(void* dst, size_t n) {
  peek(dst, n, 0);
  position_ += n;
}

// Checking before moving keeps position_ within the buffer, which remaining() relies on for its
// unsigned subtraction.
void TlvInputStream::skipBytes(size_t n) {
  if (n > remaining()) {
    throw TlvDecodeException(formatMessage("buffer overflow when peekBuf, over %u.",
                                           static_cast<unsigned>(data_.size())));
  }
  position_ += n;
}

// width must not exceed the 4 bytes of the local buffer. Bytes 01 02 give 0x0102, or 258; the
// result is unsigned, and callers that need a sign cast it.
uint32_t TlvInputStream::readBigEndian(size_t width) {
  uint8_t in[4] = {};
  read(in, width);
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | in[i];
  return value;
}

// Serves peekHead when fewer than two bytes are left, with peek doing the bounds checks. A last
// byte 0x16 is a complete head, tag 1 and type 6; a last byte 0xF6 needs a tag byte after it and
// throws.
TlvHead TlvInputStream::peekHeadNearEnd() const {
  uint8_t first = 0;
  peek(&first, 1, 0);
  TlvHead head;
  head.type = first & 0x0F;
  if (first < kLongTagMarker) {
    head.tag = first >> 4;
    head.size = 1;
  } else {
    peek(&head.tag, 1, 1);
    head.size = 2;
  }
  return head;
}

bool TlvInputStream::skipToTag(uint8_t tag) {
  try {
    while (position_ < data_.size()) {
      TlvHead head = peekHead();
      // Stopping at the first tag not below the wanted one leaves the next field unread: with
      // fields 0 and 2, asking for 1 gives false and asking for 2 then succeeds. Stopping at a
      // struct end keeps a search from running into the enclosing struct's fields.
      if (head.tag >= tag || head.type == kTlvStructEnd) {
        return head.tag == tag && head.type != kTlvStructEnd;
      }
      position_ += head.size;
      skipField(head.type);
    }
  } catch (const TlvDecodeException&) {
    // A field that cannot be skipped means the wanted tag cannot be reached.
  }
  // Also reached at the end of the buffer. The position stays where skipping stopped.
  return false;
}

// Tags are ignored here: only the number of fields matters inside a skipped list or map.
void TlvInputStream::skipFields(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) skipField(readHead().type);
}

void TlvInputStream::skipField(uint8_t type) {
  switch (type) {
    case kTlvInt8:
      skipBytes(1);
      break;
    case kTlvInt16:
      skipBytes(2);
      break;
    case kTlvInt32:
    case kTlvFloat:
      skipBytes(4);
      break;
    case kTlvInt64:
    case kTlvDouble:
      skipBytes(8);
      break;
    case kTlvShortString:
      // The length byte is consumed while the argument is evaluated, so skipBytes measures only
      // the text against what is left.
      skipBytes(readBigEndian(1));
      break;
    case kTlvLongString:
      skipBytes(readBigEndian(4));
      break;
    case kTlvMap:
    case kTlvList: {
      // Held while skipFields calls back into skipField, so nested containers cannot recurse
      // without limit.
      DepthGuard guard(*this);
      int32_t count = 0;
      readInt32(count, 0, kRequired);
      // A negative count skips nothing; each skipped field consumes at least its head, so a
      // huge count runs into the end of the buffer.
      uint64_t fields = count < 0 ? 0 : static_cast<uint64_t>(count);
      // A map entry is two fields, key and value: 3 entries mean 6 fields. The 64-bit count keeps
      // the doubling from overflowing.
      skipFields(type == kTlvMap ? 2 * fields : fields);
      break;
    }
    case kTlvStructBegin: {
      DepthGuard guard(*this);
      skipToStructEnd();
      break;
    }
    case kTlvStructEnd:
    case kTlvZero:
      break;
    case kTlvSimpleList: {
      // A simple list is an inner int8 head, then its length as an integer field with tag 0, then
      // the raw bytes without heads.
      TlvHead inner = readHead();
      if (inner.type != kTlvInt8) {
        throw TlvDecodeMismatch(formatMessage("skipField with invalid type, type value: %d, %d.",
                                              kTlvSimpleList, inner.type));
      }
      int32_t size = 0;
      readInt32(size, 0, kRequired);
      // A negative size, taken unsigned, runs past the end like any other oversized one.
      skipBytes(static_cast<uint32_t>(size));
      break;
    }
    default:
      // The type is the low four bits of a head, so 14 and 15 can arrive here.
      throw TlvDecodeMismatch(formatMessage("skipField with invalid type, type value:%d.", type));
  }
}

// skipField consumes a nested struct together with its own end, so the first end head seen in this
// loop closes the current struct. readStruct uses this to pass fields its declaration does not
// name. Without an end head, readHead throws at the end of the buffer.
void TlvInputStream::skipToStructEnd() {
  for (;;) {
    TlvHead head = readHead();
    skipField(head.type);
    if (head.type == kTlvStructEnd) return;
  }
}

// skipToTag swallows decode errors, so a damaged field ahead of the wanted one shows up as a
// missing required field, or as an absent optional one.
bool TlvInputStream::findField(uint8_t tag, bool required) {
  if (skipToTag(tag)) return true;
  if (required) {
    throw TlvDecodeRequireNotExist(formatMessage("require field not exist, tag: %d", tag));
  }
  return false;
}

void TlvInputStream::throwStructMismatch(uint8_t tag, uint8_t type) {
  throw TlvDecodeMismatch(
      formatMessage("read 'struct' type mismatch, tag: %d, get type: %d.", tag, type));
}

int32_t TlvInputStream::readInteger(uint8_t tag, uint8_t widest, const char* typeName) {
  // An integer may be written in any width up to the reader's own, or as a zero field.
  TlvHead head = readHead();
  if (head.type == kTlvZero) return 0;
  // Relies on the integer types being numbered in order of width. A reader with widest kTlvInt16
  // takes types 0 and 1 and rejects an int32 field, even one holding a small value.
  if (head.type <= widest) {
    switch (head.type) {
      case kTlvInt8:
        // The cast to the written width comes first so the sign is extended: byte 0xFF becomes -1,
        // not 255.
        return static_cast<int8_t>(readBigEndian(1));
      case kTlvInt16:
        return static_cast<int16_t>(readBigEndian(2));
      default:
        return static_cast<int32_t>(readBigEndian(4));
    }
  }
  throw TlvDecodeMismatch(
      formatMessage("read '%s' type mismatch, tag: %d, get type: %d.", typeName, tag, head.type));
}

void TlvInputStream::readInt8(int8_t& value, uint8_t tag, bool required) {
  if (!skipToTag(tag)) {
    // The int8 reader's message alone ends with a full stop.
    if (required) {
      throw TlvDecodeRequireNotExist(formatMessage("require field not exist, tag: %d.", tag));
    }
    return;
  }
  // Narrowing loses nothing, since readInteger accepted at most the int8 type.
  value = static_cast<int8_t>(readInteger(tag, kTlvInt8, "Char"));
}

void TlvInputStream::readInt16(int16_t& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  value = static_cast<int16_t>(readInteger(tag, kTlvInt16, "Short"));
}

void TlvInputStream::readInt32(int32_t& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  value = readInteger(tag, kTlvInt32, "Int32");
}

std::string_view TlvInputStream::readStringHere(uint8_t tag) {
  TlvHead head = readHead();
  uint32_t size = 0;
  if (head.type == kTlvShortString) {
    size = readBigEndian(1);
  } else if (head.type == kTlvLongString) {
    size = readBigEndian(4);
  } else {
    throw TlvDecodeMismatch(
        formatMessage("read 'string' type mismatch, tag: %d, get type: %d.", tag, head.type));
  }
  // Two separate limits: a string may fit in the buffer and still exceed the format's maximum. The
  // message prints the size as signed, so 0xFFFFFFFF appears as -1.
  if (size > kTlvMaxStringSize || size > remaining()) {
    throw TlvDecodeInvalidValue(
        formatMessage("invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(size)));
  }
  const auto* begin = reinterpret_cast<const char*>(data_.data() + position_);
  position_ += size;
  // The view points into the borrowed buffer and has no terminating NUL.
  return {begin, size};
}

void TlvInputStream::readString(std::string& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  // Copies the text, so value stays valid after the buffer is gone, unlike the string_view
  // overload.
  value.assign(readStringHere(tag));
}

void TlvInputStream::readString(std::string_view& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  value = readStringHere(tag);
}

bool TlvInputStream::readBytesHere(uint8_t tag, std::span<const uint8_t>& run, Bytes& list) {
  TlvHead head = readHead();
  if (head.type == kTlvList) {
    int32_t count = 0;
    readInt32(count, 0, kRequired);
    // An element can be a single head byte (a zero field), so the count may not exceed the bytes
    // left: 10 elements with 4 bytes left throw before the resize.
    if (count < 0 || static_cast<uint32_t>(count) > remaining() / kMinIntElement) {
      throw TlvDecodeInvalidValue(
          formatMessage("invalid size, tag: %d, type: %d, size: %d", tag, head.type, count));
    }
    list.resize(static_cast<size_t>(count));
    for (uint8_t& byte : list) {
      int8_t element = 0;
      readInt8(element, 0, kRequired);
      byte = static_cast<uint8_t>(element);
    }
    return false;
  }
  if (head.type != kTlvSimpleList) {
    throw TlvDecodeMismatch(formatMessage("type mismatch, tag: %d, type: %d", tag, head.type));
  }
  TlvHead inner = readHead();
  if (inner.type != kTlvInt8) {
    throw TlvDecodeMismatch(
        formatMessage("type mismatch, tag: %d, type: %d, %d", tag, head.type, inner.type));
  }
  int32_t size = 0;
  readInt32(size, 0, kRequired);
  if (size < 0 || static_cast<uint32_t>(size) > remaining()) {
    throw TlvDecodeInvalidValue(formatMessage("invalid size, tag: %d, type: %d, %d, size: %d", tag,
                                              head.type, inner.type, size));
  }
  // The size check above has to come first, as subspan does not check its bounds.
  run = data_.subspan(position_, static_cast<size_t>(size));
  position_ += static_cast<size_t>(size);
  return true;
}

void TlvInputStream::readBytes(Bytes& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  std::span<const uint8_t> run;
  // False means the list form was decoded straight into value, so there is nothing left to assign.
  if (readBytesHere(tag, run, value)) value.assign(run.begin(), run.end());
}

void TlvInputStream::readBytes(TlvBytesView& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  // Cleared before decoding, so that a failed read leaves an empty view and not the bytes of an
  // earlier field.
  value.inPlace = {};
  value.copied = false;
  // copied is set only once the whole list has decoded; if an element throws, bytes() still gives
  // the empty in-place run.
  if (!readBytesHere(tag, value.inPlace, value.copy)) value.copied = true;
}

size_t TlvInputStream::readListCount(uint8_t tag, size_t minElementSize) {
  TlvHead head = readHead();
  if (head.type != kTlvList) {
    throw TlvDecodeMismatch(
        formatMessage("read 'vector' type mismatch, tag: %d, get type: %d.", tag, head.type));
  }
  int32_t count = 0;
  readInt32(count, 0, kRequired);
  // Dividing the bytes left avoids a product that could overflow. With 10 bytes left and elements
  // of at least 2, a count of 5 passes and 6 throws. minElementSize must not be zero.
  if (count < 0 || static_cast<uint32_t>(count) > remaining() / minElementSize) {
    throw TlvDecodeInvalidValue(
        formatMessage("invalid size, tag: %d, type: %d, size: %d", tag, head.type, count));
  }
  return static_cast<size_t>(count);
}

template <class Text>
void TlvInputStream::readStringList(std::vector<Text>& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  size_t count = readListCount(tag, kMinStringElement);
  // Cleared only after the type and count were accepted, so a mismatch leaves the old contents.
  // The vector then grows as strings decode, not by the announced count.
  value.clear();
  for (size_t i = 0; i < count; ++i) readString(value.emplace_back(), 0, kRequired);
}

void TlvInputStream::readList(std::vector<std::string>& value, uint8_t tag, bool required) {
  readStringList(value, tag, required);
}

void TlvInputStream::readList(std::vector<std::string_view>& value, uint8_t tag, bool required) {
  readStringList(value, tag, required);
}

void TlvInputStream::readList(std::vector<int32_t>& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  size_t count = readListCount(tag, kMinIntElement);
  value.clear();
  for (size_t i = 0; i < count; ++i) readInt32(value.emplace_back(), 0, kRequired);
}

// Does not take a depth level itself; the callers hold the guard across the entries too. With 12
// bytes left, at most 3 entries are accepted.
size_t TlvInputStream::readMapCount(uint8_t tag) {
  TlvHead head = readHead();
  if (head.type != kTlvMap) {
    throw TlvDecodeMismatch(
        formatMessage("read 'map' type mismatch, tag: %d, get type: %d.", tag, head.type));
  }
  int32_t count = 0;
  readInt32(count, 0, kRequired);
  if (count < 0 || static_cast<uint32_t>(count) > remaining() / kMinMapEntry) {
    throw TlvDecodeInvalidValue(formatMessage("invalid map, tag: %d, size: %d", tag, count));
  }
  return static_cast<size_t>(count);
}

void TlvInputStream::readMap(std::map<std::string, Bytes>& value, uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  DepthGuard guard(*this);
  size_t count = readMapCount(tag);
  value.clear();
  for (size_t i = 0; i < count; ++i) {
    std::string key;
    Bytes bytes;
    readString(key, 0, kRequired);
    readBytes(bytes, 1, kRequired);
    // A repeated key replaces the earlier value, the same rule readMapValue follows.
    value.insert_or_assign(std::move(key), std::move(bytes));
  }
}

std::optional<TlvBytesView> TlvInputStream::readMapValue(std::string_view key, uint8_t tag,
                                                         bool required) {
  std::optional<TlvBytesView> found;
  if (!findField(tag, required)) return found;
  DepthGuard guard(*this);
  const size_t count = readMapCount(tag);
  std::string name;
  for (size_t i = 0; i < count; ++i) {
    TlvBytesView bytes;
    readString(name, 0, kRequired);
    readBytes(bytes, 1, kRequired);
    // No early exit on a match: a later entry with the same key must win, and the cursor has to
    // end after the map for the next field to be read.
    if (name == key) found = std::move(bytes);
  }
  return found;
}

void TlvInputStream::readMap(std::map<std::string, std::map<std::string, Bytes>>& value,
                             uint8_t tag, bool required) {
  if (!findField(tag, required)) return;
  DepthGuard guard(*this);
  size_t count = readMapCount(tag);
  value.clear();
  for (size_t i = 0; i < count; ++i) {
    std::string key;
    std::map<std::string, Bytes> types;
    readString(key, 0, kRequired);
    // The inner map takes a guard of its own, so this form uses two levels of nesting.
    readMap(types, 1, kRequired);
    value.insert_or_assign(std::move(key), std::move(types));
  }
}

}  // namespace kiln
