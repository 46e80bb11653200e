// LeCursor: the reads of LeReader in sequence. Each read either fits in what is left and moves
// past it, or fails and leaves the position where it was. For formats of length-prefixed
// sequences (the APK Signing Block). Borrows the bytes, which must outlive it; one thread at a
// time per cursor.
#ifndef AMSCAN_BASE_LE_CURSOR_H_
#define AMSCAN_BASE_LE_CURSOR_H_

#include "base/le_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln {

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

#endif  // AMSCAN_BASE_LE_CURSOR_H_
