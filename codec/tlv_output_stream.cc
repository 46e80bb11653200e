/*
 * Encodes values as tagged fields, one after another, in a single growing buffer. Each field is a
 * head with type and tag, then its payload; lists and maps write a count and then reuse the
 * simpler writers for their contents. Fields appear in call order, so callers must write ascending
 * tags for a reader that searches forward.
 */
#include "codec/tlv_output_stream.h"

#include "codec/tlv_exception.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace kiln {
namespace {

constexpr uint8_t kLongTagMarker = 0xF0;
// 15 in the tag bits is the marker itself, so tag 15 already needs the second byte.
constexpr uint8_t kFirstLongTag = 15;
constexpr size_t kShortStringLimit = 256;

}  // namespace

// Needs length_ <= capacity_, or the subtraction would wrap. The data must not point into buffer_,
// which is released on growth before the copy.
void TlvOutputStream::append(const void* data, size_t n) {
  if (n > capacity_ - length_) {
    // Doubling the needed size keeps appends amortised constant.
    if (n > std::numeric_limits<size_t>::max() / 2 - length_) {
      throw std::length_error("tagged output larger than memory");
    }
    size_t grownCapacity = 2 * (length_ + n);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(grownCapacity);
    if (length_ != 0) std::memcpy(grown.get(), buffer_.get(), length_);
    buffer_ = std::move(grown);
    capacity_ = grownCapacity;
  }
  // An empty view may have a null pointer, which memcpy does not allow even for zero bytes.
  if (n != 0) std::memcpy(buffer_.get() + length_, data, n);
  length_ += n;
}

// Width is at most 4, the size of out. Value 0x9C40 with width 2 gives 0x9C, 0x40.
void TlvOutputStream::appendBigEndian(uint32_t value, size_t width) {
  uint8_t out[4];
  for (size_t i = 0; i < width; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }
  append(out, width);
}

void TlvOutputStream::writeHead(uint8_t type, uint8_t tag) {
  if (tag < kFirstLongTag) {
    appendByte(static_cast<uint8_t>(tag << 4 | type));
  } else {
    appendByte(static_cast<uint8_t>(kLongTagMarker | type));
    appendByte(tag);
  }
}

// Picks the narrowest form: 127 takes int8, 128 int16, 32768 int32, and 0 is a head alone.
// Dropping high bytes keeps the sign, since the reader extends it.
void TlvOutputStream::writeInt32(int32_t value, uint8_t tag) {
  const auto bits = static_cast<uint32_t>(value);
  if (value < -32768 || value > 32767) {
    writeHead(kTlvInt32, tag);
    appendBigEndian(bits, 4);
  } else if (value < -128 || value > 127) {
    writeHead(kTlvInt16, tag);
    appendBigEndian(bits, 2);
  } else if (value == 0) {
    writeHead(kTlvZero, tag);
  } else {
    writeHead(kTlvInt8, tag);
    appendBigEndian(bits, 1);
  }
}

void TlvOutputStream::writeString(std::string_view text, uint8_t tag) {
  if (text.size() < kShortStringLimit) {
    writeHead(kTlvShortString, tag);
    appendByte(static_cast<uint8_t>(text.size()));
  } else if (text.size() > kTlvMaxStringSize) {
    // Thrown before the head is written, so the buffer is unchanged.
    throw TlvDecodeInvalidValue("invalid string size, tag: " + std::to_string(tag) +
                                ", size: " + std::to_string(text.size()));
  } else {
    writeHead(kTlvLongString, tag);
    appendBigEndian(static_cast<uint32_t>(text.size()), 4);
  }
  append(text.data(), text.size());
}

// Bytes {1, 2, 0xFF} at tag 2 become 2D 00 00 03 01 02 FF: head, element type, length, raw data.
void TlvOutputStream::writeBytes(std::span<const uint8_t> bytes, uint8_t tag) {
  writeHead(kTlvSimpleList, tag);
  writeHead(kTlvInt8, 0);
  writeInt32(static_cast<int32_t>(bytes.size()), 0);
  append(bytes.data(), bytes.size());
}

void TlvOutputStream::writeStringList(const std::vector<std::string>& list, uint8_t tag) {
  writeHead(kTlvList, tag);
  writeInt32(static_cast<int32_t>(list.size()), 0);
  for (const std::string& text : list) writeString(text, 0);
}

void TlvOutputStream::writeInt32List(const std::vector<int32_t>& list, uint8_t tag) {
  writeHead(kTlvList, tag);
  writeInt32(static_cast<int32_t>(list.size()), 0);
  for (int32_t value : list) writeInt32(value, 0);
}

// Keys use tag 0 and values tag 1, in sorted key order, so equal maps encode identically.
void TlvOutputStream::writeBytesMap(const std::map<std::string, Bytes>& map, uint8_t tag) {
  writeHead(kTlvMap, tag);
  writeInt32(static_cast<int32_t>(map.size()), 0);
  for (const auto& [key, value] : map) {
    writeString(key, 0);
    writeBytes(value, 1);
  }
}

void TlvOutputStream::writeTypedMap(const std::map<std::string, std::map<std::string, Bytes>>& map,
                                    uint8_t tag) {
  writeHead(kTlvMap, tag);
  writeInt32(static_cast<int32_t>(map.size()), 0);
  for (const auto& [key, types] : map) {
    writeString(key, 0);
    writeBytesMap(types, 1);
  }
}

}  // namespace kiln
