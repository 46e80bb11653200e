#include "cli/output_text.h"

#include "cli/exit_status.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace kiln {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr const char* kHexKey = "hex";

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
size_t sequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;   // bounds of the second byte, which rule out overlong forms,
  uint8_t high = 0xbf;  // surrogates and code points above U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

void appendHex(std::string& out, uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = sequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

nlohmann::ordered_json jsonText(std::string_view text) {
  if (isUtf8(text)) return std::string(text);
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) appendHex(hex, static_cast<uint8_t>(c));
  return nlohmann::ordered_json{{kHexKey, std::move(hex)}};
}

bool textFromJson(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
    return true;
  }
  if (!value.is_object() || value.size() != 1 || !value.contains(kHexKey) ||
      !value[kHexKey].is_string()) {
    return false;
  }
  const std::string& hex = value[kHexKey].get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high << 4 | low);
  }
  out = std::move(bytes);
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<uint8_t>(text.front());
    const size_t length = sequenceLength(text);
    if (lead == '\\') {
      out += "\\\\";
    } else if (length == 0 || lead < 0x20 || lead == 0x7f) {
      out += "\\x";
      appendHex(out, lead);
    } else if (lead == 0xc2 && static_cast<uint8_t>(text[1]) < 0xa0) {
      // U+0080 to U+009F, the C1 controls, which some terminals obey too.
      for (size_t i = 0; i < 2; ++i) {
        out += "\\x";
        appendHex(out, static_cast<uint8_t>(text[i]));
      }
      text.remove_prefix(2);
      continue;
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    text.remove_prefix(1);
  }
  return out;
}

std::string jsonLine(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int reportOutputFailure(int error) {
  // One line, however many writes failed and whoever notices them (the first one knows errno).
  static std::atomic<bool> handled{false};
  if (!handled.exchange(true) && error != EPIPE) {
    std::cerr << "amscan: cannot write to standard output: "
              << (error != 0 ? std::strerror(error) : "write failed") << "\n";
  }
  return kExitError;
}

int finishStandardOutput() {
  // A stream already failed keeps the errno of the write that failed it.
  if (std::cout) {
    errno = 0;
    std::cout.flush();
    if (std::cout) return kExitClean;
  }
  return reportOutputFailure(errno);
}

}  // namespace kiln
