// JsonLexer reads the tokens of a JSON text from a stream buffer, a large block at a time, and
// parseJson drives a handler over them in the order of the text. They read exactly the JSON that
// nlohmann's reader reads, and stop at the same byte when the text is not valid: a UTF-8 byte
// order mark is skipped at the start, a NUL byte where a token starts ends the input, strings are
// checked to be UTF-8 and their escapes (\uXXXX with surrogate pairs) decoded, integers that fit
// an int64 (with '-') or uint64 are integers and all other numbers doubles. The reading stops at
// the first error; its place is the line and column (in bytes, 1-based, 0 after a newline) of
// the last byte read, which for a token read to its end is its last byte, or the byte after a
// number.
//
// A string can be bounded before it opens (boundNextString): its bytes (an escape counted as the
// one byte it least stands for) and its count of one separator are counted as they arrive, and
// the reading stops at the byte that passes the bound, so no more of it is ever held.
//
// One lexer per stream, one thread.
#ifndef AMSCAN_CLI_JSON_LEXER_H_
#define AMSCAN_CLI_JSON_LEXER_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace kiln {

enum class JsonToken : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kNameSeparator,
  kValueSeparator,
  kString,
  kTrue,
  kFalse,
  kNull,
  kUnsigned,
  kInteger,
  kFloat,
  kEnd,
  kError,
};

struct JsonPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

class JsonLexer {
 public:
  static constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  // A number is read into a text of its own: one longer than this ends the reading (no JSON
  // number a rule file needs comes near it, and the text must not grow with the input).
  static constexpr size_t kMaxNumberBytes = 4096;

  // Which bound a string passed: the default one, or the bytes or separators of boundNextString;
  // or kNumberBytes, a number longer than kMaxNumberBytes.
  enum class Passed : uint8_t { kNone, kDefaultBytes, kBytes, kSeparators, kNumberBytes };

  // `buffer` must outlive the lexer.
  explicit JsonLexer(std::streambuf& buffer);
  JsonLexer(const JsonLexer&) = delete;
  JsonLexer& operator=(const JsonLexer&) = delete;

  // The next token; after kError or kEnd, no more should be asked for.
  JsonToken next();

  // The decoded string of the last kString; the caller may move from it.
  std::string& text() { return text_; }
  uint64_t unsignedValue() const { return unsigned_; }
  int64_t integerValue() const { return integer_; }
  double floatValue() const { return float_; }

  // The bound of the next string that opens: at most `bytes` bytes and `separators` of
  // `separator`. Any other token but ':' read first drops it; a string without one is bounded
  // by `defaultBytes` (the constructor's kNoBound until setDefaultBound).
  void boundNextString(uint64_t bytes, uint64_t separators, char separator);
  void setDefaultBound(uint64_t bytes) { defaultBytes_ = bytes; }

  // After kError: which bound was passed, or kNone for JSON that is not valid.
  Passed passed() const { return passed_; }
  // The place of the last byte read, and of the quote that opened the last string.
  JsonPosition here() const;
  JsonPosition stringStart() const { return stringStart_; }

 private:
  // The next byte, or -1 at the end of the text.
  int get() {
    if (unget_ == kNoUnget && next_ != end_ && *next_ != '\n') {
      return static_cast<unsigned char>(*next_++);
    }
    return getSlowly();
  }
  int getSlowly();
  bool refill();
  int skipWhitespace(int c);
  JsonToken literal(const char* rest, JsonToken token);
  JsonToken number(int first);
  JsonToken string();
  bool codepoint(int& value);
  bool utf8Tail(int lead);
  bool escape();
  bool count(unsigned char c);
  bool stringRun();

  std::streambuf& buffer_;
  std::unique_ptr<char[]> block_;  // kBlockBytes, of which [block_, end_) was read
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  uint64_t blockStart_ = 0;  // offset in the text of block_[0]
  uint64_t lines_ = 1;
  uint64_t lineStart_ = 0;  // offset of the byte after the last newline read
  bool started_ = false;
  static constexpr int kNoUnget = -2;
  int unget_ = kNoUnget;  // the byte after a number, read and given back
  std::string text_;
  std::string numberText_;
  uint64_t unsigned_ = 0;
  int64_t integer_ = 0;
  double float_ = 0;
  JsonPosition stringStart_;
  uint64_t defaultBytes_ = kNoBound;
  bool bounded_ = false;
  uint64_t boundBytes_ = kNoBound;
  uint64_t boundSeparators_ = kNoBound;
  char separator_ = 0;
  uint64_t bytes_ = 0;
  uint64_t separators_ = 0;
  Passed passed_ = Passed::kNone;
};

// Drives `handler` over the JSON text of `lexer` as nlohmann's SAX parser drives its handler,
// callback for callback: null(), boolean(b), integer(int64_t), unsignedInteger(uint64_t),
// floating(double), string(std::string&), key(std::string&), startObject(), endObject(),
// startArray(), endArray() each return false to stop; parseError() is called when the text is
// not valid (after the whole value when more than white space follows it) and its result
// returned. True when the text was read to its end.
template <class Handler>
bool parseJson(JsonLexer& lexer, Handler& handler) {
  std::vector<uint8_t> inArray;  // of each open container, 1 for a list
  JsonToken token = lexer.next();
  while (true) {
    // A value that starts with `token`.
    switch (token) {
      case JsonToken::kBeginObject:
        if (!handler.startObject()) return false;
        token = lexer.next();
        if (token == JsonToken::kEndObject) {
          if (!handler.endObject()) return false;
          break;
        }
        if (token != JsonToken::kString) return handler.parseError();
        if (!handler.key(lexer.text())) return false;
        if (lexer.next() != JsonToken::kNameSeparator) return handler.parseError();
        inArray.push_back(0);
        token = lexer.next();
        continue;
      case JsonToken::kBeginArray:
        if (!handler.startArray()) return false;
        token = lexer.next();
        if (token == JsonToken::kEndArray) {
          if (!handler.endArray()) return false;
          break;
        }
        inArray.push_back(1);
        continue;
      case JsonToken::kFloat:
        if (!std::isfinite(lexer.floatValue())) return handler.parseError();
        if (!handler.floating(lexer.floatValue())) return false;
        break;
      case JsonToken::kFalse:
      case JsonToken::kTrue:
        if (!handler.boolean(token == JsonToken::kTrue)) return false;
        break;
      case JsonToken::kNull:
        if (!handler.null()) return false;
        break;
      case JsonToken::kInteger:
        if (!handler.integer(lexer.integerValue())) return false;
        break;
      case JsonToken::kUnsigned:
        if (!handler.unsignedInteger(lexer.unsignedValue())) return false;
        break;
      case JsonToken::kString:
        if (!handler.string(lexer.text())) return false;
        break;
      default:
        return handler.parseError();
    }
    // The value has ended: what follows it in its container closes it or starts the next one.
    while (true) {
      if (inArray.empty()) return lexer.next() == JsonToken::kEnd || handler.parseError();
      token = lexer.next();
      if (inArray.back() != 0) {
        if (token == JsonToken::kValueSeparator) {
          token = lexer.next();
          break;
        }
        if (token != JsonToken::kEndArray) return handler.parseError();
        if (!handler.endArray()) return false;
      } else {
        if (token == JsonToken::kValueSeparator) {
          if (lexer.next() != JsonToken::kString) return handler.parseError();
          if (!handler.key(lexer.text())) return false;
          if (lexer.next() != JsonToken::kNameSeparator) return handler.parseError();
          token = lexer.next();
          break;
        }
        if (token != JsonToken::kEndObject) return handler.parseError();
        if (!handler.endObject()) return false;
      }
      inArray.pop_back();
    }
  }
}

}  // namespace kiln

#endif  // AMSCAN_CLI_JSON_LEXER_H_
