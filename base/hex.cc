/*
 * Encoding indexes a digit table by nibble; decoding maps characters back to nibbles and assembles
 * the bytes in a local vector.
 */
#include "base/hex.h"

#include <string_view>
#include <utility>

namespace kiln {

std::string hexEncode(std::span<const uint8_t> bytes, HexCase letters) {
  const std::string_view digits =
      letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool hexDecode(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  // Filled apart from `out`, which is replaced only once the whole text has decoded.
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = digitValue(text[2 * i]);
    const int low = digitValue(text[2 * i + 1]);
    // Checked before the shift, since -1 is no nibble. For "5C", 5 << 4 | 12 gives 0x5c.
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace kiln
