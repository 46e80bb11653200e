// Bounds-checked little-endian reads over a borrowed byte range: the one way the zip and DEX
// readers look at untrusted bytes. Every read states whether it fit; nothing is read outside the
// range. A value type: it borrows the bytes, which must outlive it; any thread may use its own copy.
#ifndef AMSCAN_APK_LE_READER_H_
#define AMSCAN_APK_LE_READER_H_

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
    out = static_cast<uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
    return true;
  }
  bool u32(size_t off, uint32_t& out) const {
    if (!has(off, 4)) return false;
    out = static_cast<uint32_t>(bytes_[off]) | (static_cast<uint32_t>(bytes_[off + 1]) << 8) |
          (static_cast<uint32_t>(bytes_[off + 2]) << 16) |
          (static_cast<uint32_t>(bytes_[off + 3]) << 24);
    return true;
  }

  bool u64(size_t off, uint64_t& out) const {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!has(off, 8) || !u32(off, low) || !u32(off + 4, high)) return false;
    out = static_cast<uint64_t>(high) << 32 | low;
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

// The same reads in sequence: each read either fits in what is left and moves past it, or fails
// and leaves the position where it was. For formats of length-prefixed sequences (the APK Signing
// Block).
class LeCursor {
 public:
  explicit LeCursor(std::span<const uint8_t> bytes) : in_(bytes) {}

  size_t remaining() const { return in_.size() - pos_; }

  [[nodiscard]] bool take(size_t n, std::span<const uint8_t>& out) {
    if (!in_.has(pos_, n)) return false;
    out = in_.bytes().subspan(pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool u32(uint32_t& out) { return step(in_.u32(pos_, out), 4); }
  [[nodiscard]] bool u64(uint64_t& out) { return step(in_.u64(pos_, out), 8); }

  // A u32 length, then that many bytes.
  [[nodiscard]] bool prefixed(std::span<const uint8_t>& out) {
    const size_t start = pos_;
    uint32_t length = 0;
    if (u32(length) && take(length, out)) return true;
    pos_ = start;
    return false;
  }

 private:
  bool step(bool fitted, size_t n) {
    if (fitted) pos_ += n;
    return fitted;
  }

  LeReader in_;
  size_t pos_ = 0;
};

}  // namespace kiln

#endif  // AMSCAN_APK_LE_READER_H_
