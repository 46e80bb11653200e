// TlvInputStream reads fields of the tagged binary format by tag out of a borrowed buffer.
//
// Fields may stand in any order; a read finds its tag by skipping the fields before it and skips
// fields it does not know. Every failure throws a kiln::TlvDecodeException subclass (see
// tlv_exception.h); what was filled before the failure stays filled. The buffer must outlive the
// stream's reads. One stream per thread.
//
// Hostile input: a length or count larger than the bytes left is rejected with
// TlvDecodeInvalidValue before anything is allocated, and nesting deeper than kTlvMaxDepth
// throws TlvDecodeInvalidValue instead of recursing further.
#ifndef AMSCAN_CODEC_TLV_INPUT_STREAM_H_
#define AMSCAN_CODEC_TLV_INPUT_STREAM_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "codec/tlv_exception.h"
#include "codec/tlv_format.h"

namespace kiln {

struct TlvHead {
  uint8_t type = 0;
  uint8_t tag = 0;
  uint8_t size = 0;  // bytes the head occupies: 1 or 2
};

class TlvInputStream {
 public:
  TlvInputStream() = default;
  explicit TlvInputStream(std::span<const uint8_t> data) { setBuffer(data); }
  TlvInputStream(const TlvInputStream&) = delete;
  TlvInputStream& operator=(const TlvInputStream&) = delete;

  // Points the stream at new bytes, position 0.
  void setBuffer(std::span<const uint8_t> data);
  size_t position() const { return position_; }

  // Copies n bytes at position + offset without moving; throws TlvDecodeException
  // "buffer overflow when peekBuf, over %u." past the end.
  void peek(void* dst, size_t n, size_t offset) const;
  void read(void* dst, size_t n);
  TlvHead peekHead() const;
  TlvHead readHead();

  // True when the stream now stands at a head with `tag` that is not a struct end; the head is
  // not consumed. Decode errors while skipping give false.
  bool skipToTag(uint8_t tag);
  void skipField(uint8_t type);
  void skipToStructEnd();

  // Value readers. A missing required tag throws TlvDecodeRequireNotExist; a missing optional one
  // leaves the destination unchanged.
  void readInt8(int8_t& value, uint8_t tag, bool required);
  void readInt16(int16_t& value, uint8_t tag, bool required);
  void readInt32(int32_t& value, uint8_t tag, bool required);
  void readString(std::string& value, uint8_t tag, bool required);
  void readBytes(Bytes& value, uint8_t tag, bool required);
  void readList(std::vector<std::string>& value, uint8_t tag, bool required);
  void readList(std::vector<int32_t>& value, uint8_t tag, bool required);
  void readMap(std::map<std::string, Bytes>& value, uint8_t tag, bool required);
  void readMap(std::map<std::string, std::map<std::string, Bytes>>& value, uint8_t tag,
               bool required);

  template <TlvStruct T>
  void readStruct(T& value, uint8_t tag, bool required) {
    if (!findField(tag, required)) return;
    DepthGuard guard(*this);
    TlvHead head = readHead();
    if (head.type != kTlvStructBegin) throwStructMismatch(tag, head.type);
    FieldReader reader{*this};
    T::fields(value, reader);
    skipToStructEnd();
  }

  template <TlvStruct T>
  void readList(std::vector<T>& value, uint8_t tag, bool required) {
    if (!findField(tag, required)) return;
    DepthGuard guard(*this);
    // Each struct element takes at least its two heads, so the count is bounded by the bytes left.
    size_t count = readListCount(tag, 2);
    value.clear();
    value.resize(count);
    for (T& element : value) readStruct(element, 0, kRequired);
  }

  // One overload per field type, used by struct declarations and by UniAttribute::get.
  void read(int8_t& v, uint8_t tag, bool required) { readInt8(v, tag, required); }
  void read(int16_t& v, uint8_t tag, bool required) { readInt16(v, tag, required); }
  void read(int32_t& v, uint8_t tag, bool required) { readInt32(v, tag, required); }
  void read(std::string& v, uint8_t tag, bool required) { readString(v, tag, required); }
  void read(Bytes& v, uint8_t tag, bool required) { readBytes(v, tag, required); }
  void read(std::vector<std::string>& v, uint8_t tag, bool required) {
    readList(v, tag, required);
  }
  void read(std::vector<int32_t>& v, uint8_t tag, bool required) { readList(v, tag, required); }
  template <TlvStruct T>
  void read(T& v, uint8_t tag, bool required) {
    readStruct(v, tag, required);
  }
  template <TlvStruct T>
  void read(std::vector<T>& v, uint8_t tag, bool required) {
    readList(v, tag, required);
  }

 private:
  struct FieldReader {
    TlvInputStream& in;
    template <class V>
    void operator()(uint8_t tag, V& value, bool required) {
      in.read(value, tag, required);
    }
  };

  class DepthGuard {
   public:
    explicit DepthGuard(TlvInputStream& in);
    ~DepthGuard() { --in_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    TlvInputStream& in_;
  };

  // skipToTag, then the required check: false when an optional field is absent.
  bool findField(uint8_t tag, bool required);
  // Reads the head of a list at `tag` (already found), checks its type, and reads a count that
  // each element needs at least `minElementSize` bytes for.
  size_t readListCount(uint8_t tag, size_t minElementSize);
  [[noreturn]] static void throwStructMismatch(uint8_t tag, uint8_t type);
  size_t remaining() const { return data_.size() - position_; }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  int depth_ = 0;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_TLV_INPUT_STREAM_H_
