/*
 * Reads one tag, length and contents from the front of a byte span and returns views into it,
 * copying nothing. readElement and indefiniteEnd call each other: an indefinite length gives no
 * count, so the children are read one by one until two zero bytes stand where the next would
 * start. The depth they pass along grows by one per level and bounds the recursion. DerCursor
 * keeps the unread bytes and moves on only after a successful read.
 */
#include "crypto/der_reader.h"

#include <algorithm>

namespace kiln {
namespace {

constexpr size_t kMaxLengthBytes = sizeof(uint32_t);
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr uint8_t kLongTagNumber = 0x1f;

bool readElement(std::span<const uint8_t> in, DerElement& out, DerLengths lengths, int depth);

// The offset of the end-of-contents octets that close the children in `body`.
bool indefiniteEnd(std::span<const uint8_t> body, size_t& end, int depth) {
  size_t at = 0;
  // A child's `whole` lies inside the subspan it was read from, so `at` cannot pass body.size()
  // and the subtraction cannot wrap.
  while (body.size() - at >= 2) {
    if (body[at] == 0 && body[at + 1] == 0) {
      end = at;
      return true;
    }
    DerElement child;
    if (!readElement(body.subspan(at), child, DerLengths::kIndefiniteToo, depth + 1)) return false;
    at += child.whole.size();
  }
  return false;
}

bool readElement(std::span<const uint8_t> in, DerElement& out, DerLengths lengths, int depth) {
  if (depth > kDerMaxDepth || in.size() < 2 || (in[0] & kLongTagNumber) == kLongTagNumber) {
    return false;
  }
  const uint8_t first = in[1];
  size_t header = 2;
  if (first == kIndefiniteLength) {
    if (lengths != DerLengths::kIndefiniteToo || (in[0] & kDerConstructed) == 0) return false;
    size_t end = 0;
    if (!indefiniteEnd(in.subspan(header), end, depth)) return false;
    out = {in[0], in.first(header + end + 2), in.subspan(header, end), true};
    return true;
  }
  size_t length = first;
  if (first > kIndefiniteLength) {
    const size_t count = first & 0x7fu;
    if (count > kMaxLengthBytes || in.size() - header < count) return false;
    length = 0;
    // For 04 83 00 00 01 aa, count is 3, length becomes 1 and header 5, so `whole` has 6 bytes.
    for (size_t i = 0; i < count; ++i) length = length << 8 | in[header + i];
    header += count;
  }
  // Comparing with what remains avoids header + length, which could wrap where size_t has 32 bits.
  if (length > in.size() - header) return false;
  out = {in[0], in.first(header + length), in.subspan(header, length), false};
  return true;
}

}  // namespace

bool readDerElement(std::span<const uint8_t> in, DerElement& out, DerLengths lengths) {
  return readElement(in, out, lengths, 0);
}

bool DerCursor::next(uint8_t tag, DerElement& out) {
  // Read into a local so that a wrong tag leaves both `out` and rest_ as they were.
  DerElement element;
  if (!readDerElement(rest_, element, lengths_) || element.tag != tag) return false;
  rest_ = rest_.subspan(element.whole.size());
  out = element;
  return true;
}

bool DerCursor::any(DerElement& out) {
  if (!readDerElement(rest_, out, lengths_)) return false;
  rest_ = rest_.subspan(out.whole.size());
  return true;
}

std::span<const uint8_t> minimalInteger(std::span<const uint8_t> contents) {
  while (contents.size() > 1 && ((contents[0] == 0x00 && contents[1] < 0x80) ||
                                 (contents[0] == 0xff && contents[1] >= 0x80))) {
    contents = contents.subspan(1);
  }
  return contents;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kiln
