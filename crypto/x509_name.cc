#include "crypto/x509_name.h"

#include "crypto/der_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

// Universal tags of the string types a name's values use.
constexpr uint8_t kUtf8String = 12;
constexpr uint8_t kNumericString = 18;
constexpr uint8_t kPrintableString = 19;
constexpr uint8_t kT61String = 20;
constexpr uint8_t kIa5String = 22;
constexpr uint8_t kVisibleString = 26;
constexpr uint8_t kUniversalString = 28;
constexpr uint8_t kBmpString = 30;

constexpr uint32_t kMaxCodePoint = 0x10ffff;

using CodePoints = std::vector<uint32_t>;

struct Attribute {
  size_t rdn = 0;  // the index of the RDN that holds it
  std::span<const uint8_t> type;   // the OBJECT IDENTIFIER's contents
  DerElement value;
  std::optional<CodePoints> text;  // the value's characters, for the string types
};

bool validCodePoint(uint32_t c) { return c <= kMaxCodePoint && (c < 0xd800 || c > 0xdfff); }

// UTF-8 to code points; nullopt for anything but the shortest form of a valid code point.
std::optional<CodePoints> fromUtf8(std::span<const uint8_t> bytes) {
  CodePoints out;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t lead = bytes[i];
    size_t extra = 4;  // a continuation byte, or a lead past four bytes
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xc0 && lead < 0xe0) {
      extra = 1;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      extra = 2;
    } else if (lead >= 0xf0 && lead < 0xf8) {
      extra = 3;
    }
    if (extra > 3 || bytes.size() - i <= extra) return std::nullopt;
    uint32_t c = extra == 0 ? lead : lead & (0x3fu >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return std::nullopt;
      c = c << 6 | (bytes[i + k] & 0x3fu);
    }
    constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || !validCodePoint(c)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// Big-endian units of `width` bytes (2: UCS-2, 4: UCS-4).
std::optional<CodePoints> fromUnits(std::span<const uint8_t> bytes, size_t width) {
  if (bytes.size() % width != 0) return std::nullopt;
  CodePoints out;
  for (size_t i = 0; i < bytes.size(); i += width) {
    uint32_t c = 0;
    for (size_t k = 0; k < width; ++k) c = c << 8 | bytes[i + k];
    if (!validCodePoint(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The characters of a string value; nullopt for a value of another type, or one that does not
// decode as its type says.
std::optional<CodePoints> textOf(const DerElement& value) {
  switch (value.tag) {
    case kUtf8String:
      return fromUtf8(value.contents);
    case kBmpString:
      return fromUnits(value.contents, 2);
    case kUniversalString:
      return fromUnits(value.contents, 4);
    case kNumericString:
    case kPrintableString:
    case kT61String:
    case kIa5String:
    case kVisibleString:
      return CodePoints(value.contents.begin(), value.contents.end());
    default:
      return std::nullopt;
  }
}

// The string types whose values compare by their characters in the canonical form; values of
// the others (NumericString among them) compare by type and bytes.
bool canonicalText(uint8_t tag) {
  return tag == kUtf8String || tag == kBmpString || tag == kUniversalString ||
         tag == kPrintableString || tag == kT61String || tag == kIa5String ||
         tag == kVisibleString;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName; RelativeDistinguishedName ::= SET OF
// AttributeTypeAndValue; AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }.
bool readName(std::span<const uint8_t> name, std::vector<Attribute>& out) {
  DerElement sequence;
  if (!readDerElement(name, sequence) || sequence.tag != kDerSequence ||
      sequence.whole.size() != name.size()) {
    return false;
  }
  size_t rdn = 0;
  for (DerCursor rdns(sequence.contents); !rdns.atEnd(); ++rdn) {
    DerElement set;
    if (!rdns.next(kDerSet, set)) return false;
    for (DerCursor each(set.contents); !each.atEnd();) {
      DerElement pair, type;
      Attribute attribute;
      if (!each.next(kDerSequence, pair)) return false;
      DerCursor fields(pair.contents);
      if (!fields.next(kDerObjectId, type) || !fields.any(attribute.value) || !fields.atEnd()) {
        return false;
      }
      attribute.rdn = rdn;
      attribute.type = type.contents;
      attribute.text = textOf(attribute.value);
      if (canonicalText(attribute.value.tag) && !attribute.text) return false;
      out.push_back(attribute);
    }
  }
  return true;
}

bool isSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void appendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  const size_t extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  constexpr uint8_t kLead[] = {0, 0xc0, 0xe0, 0xf0};
  out += static_cast<char>(kLead[extra] | (c >> (6 * extra)));
  for (size_t k = extra; k > 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * (k - 1))) & 0x3f));
}

// The canonical form of a text value: trimmed, inner runs of white space as one space, ASCII
// letters in lower case, as UTF-8.
std::string canonicalValue(const CodePoints& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    const uint32_t c = text[i];
    if (isSpace(c)) {
      if (!isSpace(text[i - 1])) out += ' ';
      continue;
    }
    appendUtf8(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c, out);
  }
  return out;
}

void appendSized(std::span<const uint8_t> bytes, std::string& out) {
  const size_t size = bytes.size();
  out.append({static_cast<char>(size >> 24), static_cast<char>(size >> 16),
              static_cast<char>(size >> 8), static_cast<char>(size)});
  out.append(bytes.begin(), bytes.end());
}

// One attribute in the canonical form, as a string that is equal for equal forms only.
std::string canonicalKey(const Attribute& attribute) {
  std::string key;
  appendSized(attribute.type, key);
  if (canonicalText(attribute.value.tag)) {
    const std::string value = canonicalValue(*attribute.text);
    key += static_cast<char>(kUtf8String);
    appendSized({reinterpret_cast<const uint8_t*>(value.data()), value.size()}, key);
  } else {
    key += static_cast<char>(attribute.value.tag);
    appendSized(attribute.value.contents, key);
  }
  return key;
}

// RDN by RDN, each the sorted keys of its attributes (a SET has no order); an empty RDN has no
// place in it.
std::vector<std::vector<std::string>> canonicalForm(const std::vector<Attribute>& name) {
  std::vector<std::vector<std::string>> rdns;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 0 || name[i].rdn != name[i - 1].rdn) rdns.emplace_back();
    rdns.back().push_back(canonicalKey(name[i]));
  }
  for (auto& keys : rdns) std::sort(keys.begin(), keys.end());
  return rdns;
}

// The lower-case form of a code point, for the scripts whose case pairs are regular: Latin
// (Basic, Latin-1 Supplement, Extended-A), Greek and Cyrillic. Others are returned as they are.
uint32_t lowerCodePoint(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17f) {
    // Pairs run upper, lower from U+0100 and again from U+014A; between them, and from U+0178,
    // they run lower after an odd upper.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    const bool upper = oddUpper ? (c % 2 == 1) : (c % 2 == 0);
    return upper ? c + 1 : c;
  }
  if ((c >= 0x391 && c <= 0x3a9 && c != 0x3a2) || (c >= 0x410 && c <= 0x42f)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  return c;
}

// Folded to lower case, runs of spaces as one and none at either end.
CodePoints foldedText(const CodePoints& text) {
  CodePoints out;
  for (const uint32_t c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(lowerCodePoint(c));
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool sameIgnoringCase(const std::vector<Attribute>& a, const std::vector<Attribute>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Attribute& x = a[i];
    const Attribute& y = b[i];
    if (x.rdn != y.rdn || !sameBytes(x.type, y.type) || !x.text || !y.text ||
        foldedText(*x.text) != foldedText(*y.text)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isX509Name(std::span<const uint8_t> name) {
  std::vector<Attribute> attributes;
  return readName(name, attributes);
}

bool sameX509Name(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<Attribute> x, y;
  if (!readName(a, x) || !readName(b, y)) return false;
  if (sameBytes(a, b)) return true;
  return canonicalForm(x) == canonicalForm(y) || sameIgnoringCase(x, y);
}

}  // namespace kiln
