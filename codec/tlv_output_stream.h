// TlvOutputStream appends fields of the tagged binary format to a growable buffer it owns.
//
// One stream per thread. Every integer (lengths and counts included) goes through writeInt32, which
// picks the smallest width that holds the value. Structs are written through their field
// declaration (see tlv_format.h), all fields in ascending tag order, optional ones included; only a
// kOmittedWhenDefault field that holds its default is left out.
// Appending n bytes beyond the capacity allocates 2 * (length + n) bytes. Exhausted memory is not
// handled: std::bad_alloc (or std::length_error past the address space) escapes.
#ifndef AMSCAN_CODEC_TLV_OUTPUT_STREAM_H_
#define AMSCAN_CODEC_TLV_OUTPUT_STREAM_H_

#include "codec/tlv_format.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

class TlvOutputStream {
 public:
  TlvOutputStream() = default;
  TlvOutputStream(const TlvOutputStream&) = delete;
  TlvOutputStream& operator=(const TlvOutputStream&) = delete;

  // Appends a head: one byte for tags below 15, else 0xF0 | type and the tag.
  void writeHead(uint8_t type, uint8_t tag);
  // Smallest form that holds the value: zero head, int8, int16 or int32.
  void writeInt32(int32_t value, uint8_t tag);
  // Strings below 256 bytes take a one-byte length, longer ones four bytes. Throws
  // TlvDecodeInvalidValue "invalid string size, tag: %d, size: %u" above kTlvMaxStringSize, having
  // written nothing.
  void writeString(std::string_view text, uint8_t tag);
  // Simple list: head 13, an int8 head with tag 0, the length as an integer, the raw bytes.
  void writeBytes(std::span<const uint8_t> bytes, uint8_t tag);
  void writeStringList(const std::vector<std::string>& list, uint8_t tag);
  void writeInt32List(const std::vector<int32_t>& list, uint8_t tag);
  // Maps write their entries in ascending key order: key under tag 0, value under tag 1.
  void writeBytesMap(const std::map<std::string, Bytes>& map, uint8_t tag);
  void writeTypedMap(const std::map<std::string, std::map<std::string, Bytes>>& map, uint8_t tag);

  template <TlvStruct T>
  void writeStruct(const T& value, uint8_t tag) {
    writeHead(kTlvStructBegin, tag);
    FieldWriter writer{*this};
    T::fields(value, writer);
    writeHead(kTlvStructEnd, 0);
  }

  template <TlvStruct T>
  void writeStructList(const std::vector<T>& list, uint8_t tag) {
    writeHead(kTlvList, tag);
    writeInt32(static_cast<int32_t>(list.size()), 0);
    for (const T& element : list) writeStruct(element, 0);
  }

  // One overload per field type, used by struct declarations and by UniAttribute::put.
  void write(int8_t value, uint8_t tag) { writeInt32(value, tag); }
  void write(int16_t value, uint8_t tag) { writeInt32(value, tag); }
  void write(int32_t value, uint8_t tag) { writeInt32(value, tag); }
  void write(const std::string& value, uint8_t tag) { writeString(value, tag); }
  void write(const Bytes& value, uint8_t tag) { writeBytes(value, tag); }
  void write(const std::vector<std::string>& value, uint8_t tag) { writeStringList(value, tag); }
  void write(const std::vector<int32_t>& value, uint8_t tag) { writeInt32List(value, tag); }
  template <TlvStruct T>
  void write(const T& value, uint8_t tag) {
    writeStruct(value, tag);
  }
  template <TlvStruct T>
  void write(const std::vector<T>& value, uint8_t tag) {
    writeStructList(value, tag);
  }

  // The used part of the buffer; valid until the next write or reset.
  std::span<const uint8_t> bytes() const { return {buffer_.get(), length_}; }
  Bytes toBytes() const { return Bytes(buffer_.get(), buffer_.get() + length_); }
  // Forgets the written bytes and keeps the allocation.
  void reset() { length_ = 0; }
  size_t capacity() const { return capacity_; }

 private:
  struct FieldWriter {
    TlvOutputStream& out;
    template <class V>
    void operator()(uint8_t tag, const V& value, bool /*required*/) {
      out.write(value, tag);
    }
    template <class V>
    void operator()(uint8_t tag, const V& value, OmittedWhenDefault) {
      if (!(value == V{})) out.write(value, tag);
    }
  };

  void append(const void* data, size_t n);
  void appendByte(uint8_t b) { append(&b, 1); }
  // The low `width` bytes of `value`, most significant first.
  void appendBigEndian(uint32_t value, size_t width);

  std::unique_ptr<uint8_t[]> buffer_;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_TLV_OUTPUT_STREAM_H_
