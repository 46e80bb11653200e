/*
 * Makes arbitrary bytes fit for a terminal or for JSON, and reports failed writes to standard
 * output. sequenceLength() is the base of the UTF-8 handling: isUtf8() and printable() walk a
 * string with it, and jsonText() uses isUtf8() to choose between a plain string and a hex object,
 * which textFromJson() turns back into bytes. finishStandardOutput() does the last flush and
 * passes a failure to reportOutputFailure(), which prints at most one line per process.
 */
#include "cli/output_text.h"

#include "base/hex.h"
#include "cli/exit_status.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <span>
#include <vector>

namespace kiln {
namespace {

// Shared by jsonText() and textFromJson(), which must agree on it for bytes to survive the round
// trip.
constexpr const char* kHexKey = "hex";

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
size_t sequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; both callers loop only while
  // bytes are left.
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
  // The size is tested first, which keeps byte(1) and the loop below within a sequence cut short.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// "\x41" for each byte.
std::string escapedBytes(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) out += "\\x" + hexEncode(bytesOf(bytes.substr(i, 1)));
  return out;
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
  return nlohmann::ordered_json{{kHexKey, hexEncode(bytesOf(text))}};
}

bool textFromJson(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
    return true;
  }
  // An object with a second key is refused, and `out` is left alone. The key is looked up only
  // once it is known to exist, as a const object requires.
  if (!value.is_object() || value.size() != 1 || !value.contains(kHexKey) ||
      !value[kHexKey].is_string()) {
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!hexDecode(value[kHexKey].get_ref<const std::string&>(), bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// Backslashes are doubled so that an escape written here cannot be confused with the same
// characters in the input.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<uint8_t>(text.front());
    const size_t length = sequenceLength(text);
    if (lead == '\\') {
      out += "\\\\";
    } else if (length == 0 || lead < 0x20 || lead == 0x7f) {
      // A malformed sequence gives up only its first byte; the next pass tries again from the byte
      // after it.
      out += escapedBytes(text.substr(0, 1));
    } else if (lead == 0xc2 && static_cast<uint8_t>(text[1]) < 0xa0) {
      // U+0080 to U+009F, the C1 controls, which some terminals obey too.
      out += escapedBytes(text.substr(0, 2));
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

std::string excerpt(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  // text[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: for the bytes 61 c3 a9 62 and a `most` of 2, `end` goes from 2 to
  // 1 and the result is "a... (4 bytes)".
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string printableAscii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Bytes from 0x80 up fail this test whether char is signed or not, so a two-byte character
    // becomes two escapes.
    if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      out += escapedBytes(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string jsonLine(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int reportOutputFailure(int error) {
  // One line, however many writes failed and whoever notices them (the first one knows errno).
  static std::atomic<bool> handled{false};
  // EPIPE also sets the flag, so a reader that left early keeps later failures quiet too; the
  // status is an error either way.
  if (!handled.exchange(true) && error != EPIPE) {
    std::cerr << "amscan: cannot write to standard output: "
              << (error != 0 ? std::strerror(error) : "write failed") << "\n";
  }
  return kExitError;
}

int finishStandardOutput() {
  // A stream already failed keeps the errno of the write that failed it.
  if (std::cout) {
    // Cleared so that a flush failing without an errno reports "write failed" and not some older
    // error.
    errno = 0;
    std::cout.flush();
    if (std::cout) return kExitClean;
  }
  return reportOutputFailure(errno);
}

}  // namespace kiln
