#include "cli/json_lexer.h"

#include <array>
#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiln {
namespace {

constexpr int kEndOfText = -1;

// The bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> plainTable() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlain = plainTable();

bool isWhitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUtf8(std::string& out, int codepoint) {
  const auto cp = static_cast<unsigned>(codepoint);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0u | (cp >> 6));
    out += static_cast<char>(0x80u | (cp & 0x3Fu));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0u | (cp >> 12));
    out += static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (cp & 0x3Fu));
  } else {
    out += static_cast<char>(0xF0u | (cp >> 18));
    out += static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu));
    out += static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (cp & 0x3Fu));
  }
}

}  // namespace

JsonLexer::JsonLexer(std::streambuf& buffer) : buffer_(buffer), block_(new char[kBlockBytes]) {
  next_ = end_ = block_.get();
}

bool JsonLexer::refill() {
  blockStart_ += static_cast<uint64_t>(end_ - block_.get());
  const std::streamsize n = buffer_.sgetn(block_.get(), static_cast<std::streamsize>(kBlockBytes));
  next_ = block_.get();
  end_ = next_ + (n > 0 ? n : 0);
  return next_ != end_;
}

int JsonLexer::getSlowly() {
  if (unget_ != kNoUnget) {
    const int c = unget_;
    unget_ = kNoUnget;
    return c;
  }
  if (next_ == end_ && !refill()) return kEndOfText;
  const auto c = static_cast<unsigned char>(*next_++);
  if (c == '\n') {
    ++lines_;
    lineStart_ = blockStart_ + static_cast<uint64_t>(next_ - block_.get());
  }
  return c;
}

JsonPosition JsonLexer::here() const {
  const uint64_t offset = blockStart_ + static_cast<uint64_t>(next_ - block_.get());
  return JsonPosition{lines_, offset - lineStart_};
}

void JsonLexer::boundNextString(uint64_t bytes, uint64_t separators, char separator) {
  bounded_ = true;
  boundBytes_ = bytes;
  boundSeparators_ = separators;
  separator_ = separator;
}

// White space between tokens, a block at a time; the first other byte is read and returned.
int JsonLexer::skipWhitespace(int c) {
  while (isWhitespace(c)) {
    if (unget_ == kNoUnget) {
      while (next_ != end_ && (*next_ == ' ' || *next_ == '\t' || *next_ == '\r')) ++next_;
    }
    c = get();
  }
  return c;
}

JsonToken JsonLexer::next() {
  int c = get();
  if (!started_) {
    started_ = true;
    // A UTF-8 byte order mark may open the text.
    if (c == 0xEF) {
      if (get() != 0xBB || get() != 0xBF) return JsonToken::kError;
      c = get();
    }
  }
  c = skipWhitespace(c);
  if (c == '"') return string();
  if (c != ':') bounded_ = false;
  switch (c) {
    case '[':
      return JsonToken::kBeginArray;
    case ']':
      return JsonToken::kEndArray;
    case '{':
      return JsonToken::kBeginObject;
    case '}':
      return JsonToken::kEndObject;
    case ':':
      return JsonToken::kNameSeparator;
    case ',':
      return JsonToken::kValueSeparator;
    case 't':
      return literal("rue", JsonToken::kTrue);
    case 'f':
      return literal("alse", JsonToken::kFalse);
    case 'n':
      return literal("ull", JsonToken::kNull);
    case '\0':  // as for a text given as a C string
    case kEndOfText:
      return JsonToken::kEnd;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number(c);
      return JsonToken::kError;
  }
}

JsonToken JsonLexer::literal(const char* rest, JsonToken token) {
  for (; *rest != 0; ++rest) {
    if (get() != static_cast<unsigned char>(*rest)) return JsonToken::kError;
  }
  return token;
}

// The number's bytes are kept for the rare one that is no integer of 64 bits; the byte after it
// is read to see where it ends, and given back.
JsonToken JsonLexer::number(int first) {
  numberText_.clear();
  const bool negative = first == '-';
  bool integral = true;
  bool overflow = false;
  uint64_t magnitude = 0;
  int c = first;
  const auto digits = [&](bool intoValue) {
    while (c >= '0' && c <= '9' && numberText_.size() <= kMaxNumberBytes) {
      numberText_ += static_cast<char>(c);
      if (intoValue) {
        const auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
      }
      c = get();
    }
  };
  if (negative) {
    numberText_ += '-';
    c = get();
    if (c < '0' || c > '9') return JsonToken::kError;
  }
  if (c == '0') {
    numberText_ += '0';
    c = get();
  } else {
    digits(true);
  }
  if (c == '.') {
    integral = false;
    numberText_ += '.';
    c = get();
    if (c < '0' || c > '9') return JsonToken::kError;
    digits(false);
  }
  if (c == 'e' || c == 'E') {
    integral = false;
    numberText_ += static_cast<char>(c);
    c = get();
    if (c == '+' || c == '-') {
      numberText_ += static_cast<char>(c);
      c = get();
    }
    if (c < '0' || c > '9') return JsonToken::kError;
    digits(false);
  }
  if (numberText_.size() > kMaxNumberBytes) {
    passed_ = Passed::kNumberBytes;
    return JsonToken::kError;
  }
  unget_ = c;
  if (integral && !overflow) {
    if (!negative) {
      unsigned_ = magnitude;
      return JsonToken::kUnsigned;
    }
    if (magnitude <= uint64_t{1} << 63) {
      integer_ = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
      return JsonToken::kInteger;
    }
  }
  float_ = std::strtod(numberText_.c_str(), nullptr);
  return JsonToken::kFloat;
}

// Counts one byte of the string against its bound; false when that passes it.
bool JsonLexer::count(unsigned char c) {
  ++bytes_;
  if (bytes_ > boundBytes_) {
    passed_ = bounded_ ? Passed::kBytes : Passed::kDefaultBytes;
    return false;
  }
  if (c == static_cast<unsigned char>(separator_) && ++separators_ > boundSeparators_) {
    passed_ = Passed::kSeparators;
    return false;
  }
  return true;
}

// The plain bytes from the read position on, up to what the bound leaves, into the text in one
// piece; sixteen at a time where the machine has SSE2. False when a separator passes its bound.
bool JsonLexer::stringRun() {
  const char* start = next_;
  const uint64_t left = boundBytes_ - bytes_;
  const char* stop = static_cast<uint64_t>(end_ - next_) > left ? next_ + left : end_;
  const char* p = next_;
  const bool counting = boundSeparators_ != kNoBound;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i separator = _mm_set1_epi8(separator_);
  while (stop - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the bytes from 0x80 are below the space too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(special));
    const int plain = mask == 0 ? 16 : std::countr_zero(mask);
    if (counting) {
      const auto bars = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, separator))) &
                        ((uint32_t{1} << plain) - 1);
      const auto count = static_cast<uint64_t>(std::popcount(bars));
      if (count > boundSeparators_ - separators_) break;  // the loop below finds the byte
      separators_ += count;
    }
    p += plain;
    if (mask != 0) break;
  }
#endif
  const auto separatorByte = static_cast<unsigned char>(separator_);
  bool passed = false;
  if (!counting) {
    while (p != stop && kPlain[static_cast<unsigned char>(*p)]) ++p;
  } else {
    for (; p != stop && kPlain[static_cast<unsigned char>(*p)]; ++p) {
      if (static_cast<unsigned char>(*p) == separatorByte && ++separators_ > boundSeparators_) {
        ++p;
        passed = true;
        break;
      }
    }
  }
  bytes_ += static_cast<uint64_t>(p - start);
  next_ = p;
  if (passed) {
    passed_ = Passed::kSeparators;
    return false;
  }
  text_.append(start, p);
  return true;
}

// Reads the 4 hex digits after "\u"; false at the first that is not one.
bool JsonLexer::codepoint(int& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(get());
    if (digit < 0) return false;
    value = value * 16 + digit;
  }
  return true;
}

// The bytes after a UTF-8 lead byte, each in the range its place allows.
bool JsonLexer::utf8Tail(int lead) {
  struct Range {
    int low;
    int high;
  };
  Range ranges[3];
  int n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    ranges[n++] = {0x80, 0xBF};
  } else if (lead == 0xE0) {
    ranges[n++] = {0xA0, 0xBF};
    ranges[n++] = {0x80, 0xBF};
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    ranges[n++] = {0x80, 0xBF};
    ranges[n++] = {0x80, 0xBF};
  } else if (lead == 0xED) {
    ranges[n++] = {0x80, 0x9F};
    ranges[n++] = {0x80, 0xBF};
  } else if (lead == 0xF0) {
    ranges[n++] = {0x90, 0xBF};
    ranges[n++] = {0x80, 0xBF};
    ranges[n++] = {0x80, 0xBF};
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    ranges[n++] = {0x80, 0xBF};
    ranges[n++] = {0x80, 0xBF};
    ranges[n++] = {0x80, 0xBF};
  } else if (lead == 0xF4) {
    ranges[n++] = {0x80, 0x8F};
    ranges[n++] = {0x80, 0xBF};
    ranges[n++] = {0x80, 0xBF};
  } else {
    return false;
  }
  text_ += static_cast<char>(lead);
  for (int i = 0; i < n; ++i) {
    const int c = get();
    if (c == kEndOfText) return false;
    if (c != '"' && !count(static_cast<unsigned char>(c))) return false;
    if (c < ranges[i].low || c > ranges[i].high) return false;
    text_ += static_cast<char>(c);
  }
  return true;
}

// After the opening quote: the string up to its closing quote, decoded into text_. Each byte
// is counted where it is read, before it is looked at, so a bound is passed at the same byte
// whatever that byte is.
JsonToken JsonLexer::string() {
  stringStart_ = here();
  if (!bounded_) {
    boundBytes_ = defaultBytes_;
    boundSeparators_ = kNoBound;
  }
  bytes_ = 0;
  separators_ = 0;
  text_.clear();
  JsonToken token = JsonToken::kError;
  while (true) {
    if (!stringRun()) break;
    const int c = get();
    if (c == '"') {
      token = JsonToken::kString;
      break;
    }
    if (c == kEndOfText || !count(static_cast<unsigned char>(c))) break;
    if (kPlain[static_cast<size_t>(c)]) {
      text_ += static_cast<char>(c);
    } else if (c == '\\') {
      if (!escape()) break;
    } else if (c < 0x20 || !utf8Tail(c)) {
      break;
    }
  }
  bounded_ = false;
  return token;
}

// After a backslash: the escaped byte, or the code point of \uXXXX (a high surrogate with the
// \uXXXX of its low one) as UTF-8.
bool JsonLexer::escape() {
  const int c = get();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      text_ += static_cast<char>(c);
      return true;
    case 'b':
      text_ += '\b';
      return true;
    case 'f':
      text_ += '\f';
      return true;
    case 'n':
      text_ += '\n';
      return true;
    case 'r':
      text_ += '\r';
      return true;
    case 't':
      text_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  int first = 0;
  if (!codepoint(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return false;
  if (first < 0xD800 || first > 0xDBFF) {
    appendUtf8(text_, first);
    return true;
  }
  const int backslash = get();
  if (backslash == kEndOfText || backslash == '"') return false;
  if (!count(static_cast<unsigned char>(backslash)) || backslash != '\\') return false;
  int second = 0;
  if (get() != 'u' || !codepoint(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return false;
  appendUtf8(text_, (first << 10) + second - 0x35FDC00);
  return true;
}

}  // namespace kiln
