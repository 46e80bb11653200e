// Hexadecimal text of bytes: two digits a byte, most significant nibble first, no separators.
// Pure functions; any thread.
#ifndef AMSCAN_BASE_HEX_H_
#define AMSCAN_BASE_HEX_H_

#include <cstdint>
#include <span>
#include <string>

namespace kiln {

enum class HexCase { kLower, kUpper };

// "0a1b..." (or "0A1B..."); empty for no bytes.
std::string hexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::kLower);

}  // namespace kiln

#endif  // AMSCAN_BASE_HEX_H_
