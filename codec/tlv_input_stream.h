// TlvInputStream reads fields of the tagged binary format by tag out of a borrowed buffer.
//
// Fields may stand in any order; a read finds its tag by skipping the fields before it and skips
// fields it does not know. Every failure throws a kiln::TlvDecodeException subclass (see
// tlv_exception.h); what was filled before the failure stays filled. The buffer must outlive the
// stream's reads. One stream per thread.
//
// Hostile input: a length or count larger than the bytes left is rejected with
// TlvDecodeInvalidValue before anything is allocated, and nesting deeper than kTlvMaxDepth
// throws TlvDecodeInvalidValue "nesting too deep, depth: 65" instead of recursing further (a
// struct, a list and a map each take one level, read or skipped).
#ifndef AMSCAN_CODEC_TLV_INPUT_STREAM_H_
#define AMSCAN_CODEC_TLV_INPUT_STREAM_H_

#include "codec/tlv_exception.h"
#include "codec/tlv_format.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // A stream that counts nesting from `depth` (0 <= depth <= kTlvMaxDepth) instead of 0: the bytes
  // of a value once read `depth` levels deep, read again exactly as they were read then (the depth
  // limit decides which fields can be reached, and so what a struct holds).
  TlvInputStream(std::span<const uint8_t> data, int depth) : depth_(depth) { setBuffer(data); }
  // The stream borrows its bytes: a temporary vector would dangle after the call.
  explicit TlvInputStream(Bytes&&) = delete;
  TlvInputStream(const TlvInputStream&) = delete;
  TlvInputStream& operator=(const TlvInputStream&) = delete;

  // Points the stream at new bytes, position 0. The bytes are borrowed and must outlive the reads.
  void setBuffer(std::span<const uint8_t> data);
  void setBuffer(Bytes&&) = delete;
  size_t position() const { return position_; }

  // Copies n bytes at position + offset without moving; throws TlvDecodeException
  // "buffer overflow when peekBuf, over %u." past the end.
  void peek(void* dst, size_t n, size_t offset) const;
  void read(void* dst, size_t n);
  // A head of one byte (tag < 15) or two (first byte 0xF0 | type, then the tag). Past the end:
  // the buffer overflow error of peek.
  TlvHead peekHead() const {
    // Nearly every head lies well inside the buffer: it is read in place, the end left to peek.
    if (remaining() < 2) return peekHeadNearEnd();
    const uint8_t first = data_[position_];
    const auto type = static_cast<uint8_t>(first & 0x0F);
    if (first < kLongTagMarker) return {type, static_cast<uint8_t>(first >> 4), 1};
    return {type, data_[position_ + 1], 2};
  }
  TlvHead readHead() {
    const TlvHead head = peekHead();
    position_ += head.size;
    return head;
  }

  // True when the stream now stands at a head with `tag` that is not a struct end; the head is
  // not consumed. Decode errors while skipping give false.
  bool skipToTag(uint8_t tag);
  // Skips the value of a field whose head was read. Throws TlvDecodeMismatch
  // "skipField with invalid type, type value:%d." for a type above 13 and
  // "skipField with invalid type, type value: 13, %d." for a simple list whose inner head is not an
  // int8; TlvDecodeInvalidValue for maps, lists or structs nested deeper than kTlvMaxDepth; the
  // buffer overflow error past the end.
  void skipField(uint8_t type);
  // Reads and skips fields up to and including the next struct end head.
  void skipToStructEnd();

  // Value readers. A missing required tag throws TlvDecodeRequireNotExist
  // "require field not exist, tag: %d" (readInt8 ends the text with a full stop); a missing
  // optional one leaves the destination unchanged. A wire type that does not fit throws
  // TlvDecodeMismatch "read '<Char|Short|Int32|string|vector|map|struct>' type mismatch, tag: %d,
  // get type: %d." (readBytes: "type mismatch, tag: %d, type: %d" and, for a simple list with a
  // bad inner head, "type mismatch, tag: %d, type: 13, %d"). Integers accept any narrower width and
  // the zero type, sign-extended. A negative count or length, one above what the bytes left could
  // hold, or a string above kTlvMaxStringSize throws TlvDecodeInvalidValue before anything is
  // allocated: "invalid string size, tag: %d, size: %d", "invalid size, tag: %d, type: 9, size:
  // %d", "invalid size, tag: %d, type: 13, 0, size: %d" or "invalid map, tag: %d, size: %d". Lists
  // and maps are replaced by what is read; after a failure they hold the elements read so far.
  void readInt8(int8_t& value, uint8_t tag, bool required);
  void readInt16(int16_t& value, uint8_t tag, bool required);
  void readInt32(int32_t& value, uint8_t tag, bool required);
  void readString(std::string& value, uint8_t tag, bool required);
  void readBytes(Bytes& value, uint8_t tag, bool required);
  void readList(std::vector<std::string>& value, uint8_t tag, bool required);
  void readList(std::vector<int32_t>& value, uint8_t tag, bool required);
  void readMap(std::map<std::string, Bytes>& value, uint8_t tag, bool required);
  // The in-place forms (tlv_format.h): the same bytes accepted and the same errors thrown as by
  // the owning forms; a view left by a failed read is unchanged or empty.
  void readString(std::string_view& value, uint8_t tag, bool required);
  void readBytes(TlvBytesView& value, uint8_t tag, bool required);
  void readList(std::vector<std::string_view>& value, uint8_t tag, bool required);
  // The value under `key` in the map of strings to byte strings at `tag`, read as readMap reads
  // the whole map: every entry must decode, and of repeated keys the last counts. Empty when the
  // key is not in the map (or the map is absent and not required).
  std::optional<TlvBytesView> readMapValue(std::string_view key, uint8_t tag, bool required);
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
    // The list grows only as elements decode: a struct in memory is far larger than its two
    // bytes, and a forged count must not cost memory before the elements are seen.
    size_t count = readListCount(tag, 2);
    value.clear();
    for (size_t i = 0; i < count; ++i) readStruct(value.emplace_back(), 0, kRequired);
  }

  template <TlvStruct T>
  void readList(TlvEach<T>& value, uint8_t tag, bool required) {
    if (!findField(tag, required)) return;
    DepthGuard guard(*this);
    const size_t count = readListCount(tag, 2);
    for (size_t i = 0; i < count; ++i) {
      const size_t offset = position_;
      T element = value.fresh;
      readStruct(element, 0, kRequired);
      value.take(element, offset);
    }
  }

  // One overload per field type, used by struct declarations and by UniAttribute::get.
  void read(int8_t& v, uint8_t tag, bool required) { readInt8(v, tag, required); }
  void read(int16_t& v, uint8_t tag, bool required) { readInt16(v, tag, required); }
  void read(int32_t& v, uint8_t tag, bool required) { readInt32(v, tag, required); }
  void read(std::string& v, uint8_t tag, bool required) { readString(v, tag, required); }
  void read(Bytes& v, uint8_t tag, bool required) { readBytes(v, tag, required); }
  void read(std::vector<std::string>& v, uint8_t tag, bool required) { readList(v, tag, required); }
  void read(std::vector<int32_t>& v, uint8_t tag, bool required) { readList(v, tag, required); }
  void read(std::string_view& v, uint8_t tag, bool required) { readString(v, tag, required); }
  void read(TlvBytesView& v, uint8_t tag, bool required) { readBytes(v, tag, required); }
  void read(std::vector<std::string_view>& v, uint8_t tag, bool required) {
    readList(v, tag, required);
  }
  template <TlvStruct T>
  void read(T& v, uint8_t tag, bool required) {
    readStruct(v, tag, required);
  }
  template <TlvStruct T>
  void read(std::vector<T>& v, uint8_t tag, bool required) {
    readList(v, tag, required);
  }
  template <TlvStruct T>
  void read(TlvEach<T>& v, uint8_t tag, bool required) {
    readList(v, tag, required);
  }

 private:
  struct FieldReader {
    TlvInputStream& in;
    template <class V>
    void operator()(uint8_t tag, V& value, bool required) {
      in.read(value, tag, required);
    }
    template <class V>
    void operator()(uint8_t tag, V& value, OmittedWhenDefault) {
      in.read(value, tag, kOptional);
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
  // Reads the head of a map at `tag` (already found), checks its type and bounds its count.
  size_t readMapCount(uint8_t tag);
  // The list of strings at `tag`, for std::string and std::string_view elements.
  template <class Text>
  void readStringList(std::vector<Text>& value, uint8_t tag, bool required);
  // The string whose head is next (the field at `tag`, found), as a view into the buffer.
  std::string_view readStringHere(uint8_t tag);
  // The byte string whose head is next (the field at `tag`, found): true with `run` viewing it in
  // the buffer, or false with it written into `list` when it is a list of int8 fields.
  bool readBytesHere(uint8_t tag, std::span<const uint8_t>& run, Bytes& list);
  // Moves past n bytes, or throws the buffer overflow error.
  void skipBytes(size_t n);
  void skipFields(uint64_t count);
  // The next `width` (1, 2 or 4) bytes as a big-endian number.
  uint32_t readBigEndian(size_t width);
  // Reads the head of a list at `tag` (already found), checks its type, and reads a count that
  // each element needs at least `minElementSize` bytes for.
  size_t readListCount(uint8_t tag, size_t minElementSize);
  [[noreturn]] static void throwStructMismatch(uint8_t tag, uint8_t type);
  // The value of an integer field whose head is next, written as type 0 up to `widest` or as a
  // zero; other types throw the "read '<typeName>' type mismatch" error.
  int32_t readInteger(uint8_t tag, uint8_t widest, const char* typeName);
  size_t remaining() const { return data_.size() - position_; }
  TlvHead peekHeadNearEnd() const;
  static constexpr uint8_t kLongTagMarker = 0xF0;  // a first byte from here on: the tag follows

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  int depth_ = 0;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_TLV_INPUT_STREAM_H_
