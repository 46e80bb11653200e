// The bytes of a text as the byte readers take them. A view: the text must outlive it. Pure;
// any thread.
#ifndef AMSCAN_BASE_BYTES_H_
#define AMSCAN_BASE_BYTES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace kiln {

inline std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace kiln

#endif  // AMSCAN_BASE_BYTES_H_
