// LeReader: bounds-checked little-endian reads at offsets of a borrowed byte range, the one way
// the zip, DEX, manifest and signing-block readers look at untrusted bytes. Every read states
// whether it fit; nothing is read outside the range. A value type: it borrows the bytes, which
// must outlive it; any thread may use its own copy.
#ifndef AMSCAN_BASE_LE_READER_H_
#define AMSCAN_BASE_LE_READER_H_

#include "base/little_endian.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiln {

class LeReader {
 public:
  explicit LeReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // True when the n bytes at off lie inside the range (written so that it cannot wrap).
  bool has(size_t off, size_t n) const { return off <= bytes_.size() && n <= bytes_.size() - off; }

  // false (out untouched) when the field does not fit.
  bool u16(size_t off, uint16_t& out) const {
    if (!has(off, 2)) return false;
    out = loadLe16(bytes_.data() + off);
    return true;
  }
  bool u32(size_t off, uint32_t& out) const {
    if (!has(off, 4)) return false;
    out = loadLe32(bytes_.data() + off);
    return true;
  }
  bool u64(size_t off, uint64_t& out) const {
    if (!has(off, 8)) return false;
    out = loadLe64(bytes_.data() + off);
    return true;
  }

  // The n bytes at off, or an empty span when they do not fit.
  std::span<const uint8_t> slice(size_t off, size_t n) const {
    if (!has(off, n)) return {};
    return bytes_.subspan(off, n);
  }

  // True when the bytes at off begin with `text`.
  bool startsWith(size_t off, std::string_view text) const {
    if (!has(off, text.size())) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (bytes_[off + i] != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace kiln

#endif  // AMSCAN_BASE_LE_READER_H_
