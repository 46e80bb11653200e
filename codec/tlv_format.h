// Wire types and shared names of the tagged binary format.
//
// A field is a head and a value. The head holds the tag (0..255) and the wire type (0..13): tags
// below 15 share one byte with the type (tag << 4 | type); larger tags take a second byte after
// 0xF0 | type. Multi-byte integers are big-endian.
#ifndef AMSCAN_CODEC_TLV_FORMAT_H_
#define AMSCAN_CODEC_TLV_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kiln {

// A byte string ("simple list" on the wire), as opposed to a text string.
using Bytes = std::vector<uint8_t>;

enum TlvType : uint8_t {
  kTlvInt8 = 0,
  kTlvInt16 = 1,
  kTlvInt32 = 2,
  kTlvInt64 = 3,
  kTlvFloat = 4,
  kTlvDouble = 5,
  kTlvShortString = 6,
  kTlvLongString = 7,
  kTlvMap = 8,
  kTlvList = 9,
  kTlvStructBegin = 10,
  kTlvStructEnd = 11,
  kTlvZero = 12,
  kTlvSimpleList = 13,
};

// Longest string either side of the codec accepts.
inline constexpr uint32_t kTlvMaxStringSize = 104857600;

// Deepest nesting of structs, lists and maps a reader follows before it gives up.
inline constexpr int kTlvMaxDepth = 64;

// Required flags of the field declarations below.
inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// The third flag: an optional field that writers leave out while it holds its default value (0, an
// empty string or list). A field added to a struct this way keeps every message that does not use
// it byte-identical to what was written before the field existed; readers take it as optional.
struct OmittedWhenDefault {};
inline constexpr OmittedWhenDefault kOmittedWhenDefault{};

// A struct of the system declares its wire fields once, in ascending tag order:
//
//   struct VirusFeature {
//     static constexpr const char* kTypeName = "ORBIS.VirusFeature";
//     int16_t code = 0;
//     std::string text;
//     template <class Self, class Fields>
//     static void fields(Self& self, Fields& f) {
//       f(0, self.code, kRequired);
//       f(1, self.text, kRequired);
//     }
//   };
//
// The writer visits the fields of a const struct and writes each one; the reader visits them of a
// mutable struct and reads each one with its required flag (kRequired, kOptional or
// kOmittedWhenDefault). Field types: int8_t, int16_t, int32_t,
// std::string, Bytes, std::vector of std::string, of int32_t or of a declared struct, and another
// declared struct. A reader also takes the in-place forms below: std::string_view for a string,
// TlvBytesView for Bytes and TlvEach for a std::vector of structs; they accept the same bytes.
template <class T>
concept TlvStruct = requires {
  T::kTypeName;
};

// A byte string read in place. It views the reader's buffer, which must outlive it, unless it was
// written as a list of int8 fields (each with its own head): those bytes are copied.
struct TlvBytesView {
  std::span<const uint8_t> inPlace;
  Bytes copy;
  bool copied = false;
  std::span<const uint8_t> bytes() const {
    return copied ? std::span<const uint8_t>(copy) : inPlace;
  }
};

// A list of structs read one element at a time, none kept: each element is read into a copy of
// `fresh`, then handed to `take` with the offset in the reader's buffer where its bytes begin.
template <TlvStruct T>
struct TlvEach {
  T fresh;
  std::function<void(T& element, size_t offset)> take;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_TLV_FORMAT_H_
