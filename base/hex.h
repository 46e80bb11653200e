// Hexadecimal text of bytes: two digits a byte, most significant nibble first, no separators.
// Pure functions; any thread.
#ifndef AMSCAN_BASE_HEX_H_
#define AMSCAN_BASE_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

enum class HexCase { kLower, kUpper };

// "0a1b..." (or "0A1B..."); empty for no bytes.
std::string hexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::kLower);

// The bytes of two hexadecimal digits each, in either case. false, `out` untouched, for an odd
// number of digits or any other character (white space included).
[[nodiscard]] bool hexDecode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace kiln

#endif  // AMSCAN_BASE_HEX_H_
