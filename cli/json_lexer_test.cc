// JsonLexer and parseJson against nlohmann's own SAX reader, which the rule files were read with
// before: the same callbacks in the same order, and for a text that is not valid, an error at the
// same byte, for a table of texts, every prefix of a small file and bytes changed in it.
#include "cli/json_lexer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using nlohmann::json;

std::string place(uint64_t line, uint64_t column) {
  std::string text = "@";
  text += std::to_string(line);
  text += ':';
  text += std::to_string(column);
  return text;
}

// nlohmann's reader, fed through an iterator that counts the lines and columns of what it takes.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  // The end of any text: with text_ null, atEnd() holds from the start.
  CountingIterator() = default;
  // The text and the position are held by pointer, so copies of the iterator go on counting into
  // the same JsonPosition. Both must outlive the parse.
  CountingIterator(const std::string& text, JsonPosition& at) : text_(&text), at_(&at) {}
  char operator*() const { return (*text_)[next_]; }
  CountingIterator& operator++() {
    if ((*text_)[next_++] == '\n') {
      ++at_->line;
      at_->column = 0;
    } else {
      ++at_->column;
    }
    return *this;
  }
  // Compares only whether both are at their end, which is enough for a loop that runs up to the
  // end iterator. Two iterators at different places inside a text compare equal.
  bool operator==(const CountingIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  // The null test comes first, since the end iterator has no text to ask for its size.
  bool atEnd() const { return text_ == nullptr || next_ == text_->size(); }
  const std::string* text_ = nullptr;
  JsonPosition* at_ = nullptr;
  size_t next_ = 0;
};

// The events a reader gave, one text each, in order.
struct EventLog {
  std::vector<std::string> events;

  // The result is true so that a handler can return it as its own answer and the reading goes on.
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
  // The event `tag` followed by `text` (appended: GCC 12 at -O3 warns of a concatenated one).
  bool add(char tag, const std::string& text) {
    // The tag keeps apart events whose values print alike: "0" is logged as u0 and "-0" as i0, and
    // a string differs from a key of the same text.
    std::string event(1, tag);
    event += text;
    return add(std::move(event));
  }
};

// Logs nlohmann's callbacks in the same wording as LexerEvents, so that the two lists can be
// compared as they are. A change to the text of an event here must be made there too.
class ReferenceEvents final : public json::json_sax_t, public EventLog {
 public:
  explicit ReferenceEvents(const JsonPosition& at) : at_(at) {}
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) override { return add('i', std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) override { return add('u', std::to_string(v)); }
  // The number's source text is ignored, because parseJson hands over only the double. Both logs
  // print it through dump(), so equal doubles give equal events.
  bool number_float(json::number_float_t v, const json::string_t&) override {
    return add('f', json(v).dump());
  }
  // dump() quotes and escapes the string, so control characters stay readable in a failure
  // message. It throws on bytes that are not UTF-8, but a reader reports those as an error before
  // it hands over a string.
  bool string(json::string_t& v) override { return add('s', json(v).dump()); }
  // Needed because the base class declares it pure virtual; JSON text has no binary values.
  bool binary(json::binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(json::string_t& v) override { return add('k', json(v).dump()); }
  // The reader's own byte offset is left aside for the line and column counted by the iterator,
  // the form here() gives.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    add("error" + place(at_.line, at_.column));
    return false;
  }

 private:
  // A reference and not a copy: the position moves on while the parse runs and is read only when
  // an error comes.
  const JsonPosition& at_;
};

// Needs no base class, since parseJson is a template and finds these methods by name.
class LexerEvents : public EventLog {
 public:
  explicit LexerEvents(const JsonLexer& lexer) : lexer_(lexer) {}
  bool null() { return add("null"); }
  bool boolean(bool v) { return add(v ? "true" : "false"); }
  bool integer(int64_t v) { return add('i', std::to_string(v)); }
  bool unsignedInteger(uint64_t v) { return add('u', std::to_string(v)); }
  bool floating(double v) { return add('f', json(v).dump()); }
  bool string(std::string& v) { return add('s', json(v).dump()); }
  bool startObject() { return add("{"); }
  bool endObject() { return add("}"); }
  bool startArray() { return add("["); }
  bool endArray() { return add("]"); }
  bool key(std::string& v) { return add('k', json(v).dump()); }
  bool parseError() {
    // parseJson calls this before it asks for another token, so here() is still at the byte that
    // ended the reading.
    const JsonPosition at = lexer_.here();
    add("error" + place(at.line, at.column));
    return false;
  }

 private:
  const JsonLexer& lexer_;
};

std::vector<std::string> reference(const std::string& text) {
  // Declared first, because the iterator writes to it and the events read from it during the
  // parse.
  JsonPosition at;
  ReferenceEvents events(at);
  const bool read = json::sax_parse(CountingIterator(text, at), CountingIterator(), &events);
  // The reader's own result becomes the last event, so a wrong return value fails the comparison
  // even when the callbacks agree.
  events.events.push_back(read ? "read" : "stopped");
  return events.events;
}

std::vector<std::string> lexed(const std::string& text) {
  std::istringstream in(text);
  JsonLexer lexer(*in.rdbuf());
  LexerEvents events(lexer);
  const bool read = parseJson(lexer, events);
  events.events.push_back(read ? "read" : "stopped");
  return events.events;
}

// Many of the texts are not valid UTF-8, so the message is dumped with the replace handler; the
// default one would throw instead of showing the text.
void expectSame(const std::string& text) {
  EXPECT_EQ(lexed(text), reference(text))
      << json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(JsonLexer, ReadsWhatNlohmannReadsAndStopsAtTheSameByte) {
  const std::vector<std::string> texts = {
      "",
      " \n\t\r ",
      "{}",
      "[]",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "\xEF{}",
      " \xEF\xBB\xBF{}",
      "{}\0garbage",
      "{} x",
      "{}{}",
      "{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\"}}",
      "{\"a\" 1}",
      "{\"a\": }",
      "{\"a\": 1,}",
      "[1,]",
      "[,1]",
      "{1: 2}",
      "{\"a\": 1 \"b\": 2}",
      "[1 2]",
      "[tru]",
      "[trux]",
      "[nul]",
      "[fals]",
      "[True]",
      "[0, -0, 01, -01, 1.5, -1.5e10, 1E+2, 1e-2, 1., .5, 1e, 1e+, -, -a, +1]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, 9223372036854775807, 1e400, -1e400, 123456789012345678901234567890]",
      "[1\"a\"]",
      "[\"a\\\"b\\\\c\\/d\\be\\ff\\ng\\rh\\ti\"]",
      "[\"\\u0041\\u00e9\\u20AC\\uD83D\\uDE00\\u0000\"]",
      "[\"\\uD83D\"]",
      "[\"\\uD83Dx\"]",
      "[\"\\uD83D\\x\"]",
      "[\"\\uD83D\\u0041\"]",
      "[\"\\uDE00\"]",
      "[\"\\u12G4\"]",
      "[\"\\u12\"]",
      "[\"\\q\"]",
      "[\"a\nb\"]",
      "[\"a\x01\"]",
      "[\"a\x7f\"]",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"]",
      "[\"\xC3\"]",
      "[\"\xC3(\"]",
      "[\"\xC0\xAF\"]",
      "[\"\xE0\x80\x80\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xF0\x80\x80\x80\"]",
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]",
      "[\"\xFF\"]",
      "[\"\x80\"]",
      "\n\n  [\n 1,\n x]",
      "[\"abc",
      "[\"abc\\",
      "/* comment */ {}",
      "{\"a\": 1, \"a\": 2}",
  };
  for (const std::string& text : texts) expectSame(text);
  // The length keeps the NUL and what follows it in the string. Here the NUL stands where a token
  // may start and ends the input after a whole value; in the next text it ends it inside an open
  // list, and in the last it is a control byte inside a string.
  expectSame(std::string("{}\0garbage", 10));
  expectSame(std::string("[\0]", 3));
  expectSame(std::string("[\"a\0\"]", 6));
}

const char* const kSmallFile =
    "{\"schema\": 2, \"dataVersion\": 7, \"records\": [\n"
    " {\"id\": 1, \"name\": \"A.\\u00e9\\ud83d\\ude00\\\"x\", \"description\": \"caf\xC3\xA9\","
    " \"features\": [{\"kind\": \"ClassPrefix\", \"text\": \"com.a.|com.b.\"}]},\n"
    " {\"id\": -2, \"name\": {\"hex\": \"ff00\"}, \"x\": [1.5e3, true, null, false]}\n"
    "]}\n";

TEST(JsonLexer, EveryPrefixOfAFileEndsWhereNlohmannEnds) {
  const std::string file = kSmallFile;
  // Runs from the empty text to the whole file, both included.
  for (size_t length = 0; length <= file.size(); ++length) expectSame(file.substr(0, length));
}

TEST(JsonLexer, ChangedBytesEndWhereNlohmannEnds) {
  const std::string file = kSmallFile;
  // The count of 23 takes in the literal's closing NUL after its 22 bytes, so a NUL is tried at
  // each place as well.
  const std::string replacements = std::string("{}[]:,\"\\u0-.e \n\x01\x80\xC3\xED\xF4|t", 23);
  for (size_t at = 0; at < file.size(); ++at) {
    for (const char c : replacements) {
      std::string changed = file;
      // For each place and byte, once written over the byte there and once put in before it; the
      // byte is also left out once, after the inner loop. That makes 47 texts for each place.
      changed[at] = c;
      expectSame(changed);
      expectSame(file.substr(0, at) + c + file.substr(at));
    }
    expectSame(file.substr(0, at) + file.substr(at + 1));
  }
}

TEST(JsonLexer, TokensAcrossBlocksAndLinesAreRead) {
  // Strings, numbers and white space that cross the lexer's blocks, and an error far in.
  std::string text = "[";
  // Each round adds 1022 bytes, so 3079 rounds take the text past three blocks and the lexer has
  // to refill in the middle of it.
  while (text.size() < 3 * JsonLexer::kBlockBytes) {
    text += "\"" + std::string(1000, 'a') + "\\u00e9\",\n 123456789, ";
  }
  text += "x]";
  expectSame(text);
}

// A bounded string stops at the byte that passes its bound, whatever that byte is.
TEST(JsonLexer, BoundedStringStopsAtTheBytePassingIt) {
  struct Case {
    const char* text;
    uint64_t bytes;
    uint64_t bars;
    JsonToken token;
    JsonLexer::Passed passed;
  };
  const Case cases[] = {
      {"\"abcd\"", 4, JsonLexer::kNoBound, JsonToken::kString, JsonLexer::Passed::kNone},
      {"\"abcde\"", 4, JsonLexer::kNoBound, JsonToken::kError, JsonLexer::Passed::kBytes},
      {"\"abc\x01\"", 3, JsonLexer::kNoBound, JsonToken::kError, JsonLexer::Passed::kBytes},
      {"\"abc\x01\"", 4, JsonLexer::kNoBound, JsonToken::kError, JsonLexer::Passed::kNone},
      {"\"\\u00e9\\n\"", 2, JsonLexer::kNoBound, JsonToken::kString, JsonLexer::Passed::kNone},
      {"\"a|b|c\"", 10, 2, JsonToken::kString, JsonLexer::Passed::kNone},
      {"\"a|b|c|\"", 10, 2, JsonToken::kError, JsonLexer::Passed::kSeparators},
      // The sixth byte passes both bounds: the bytes are said.
      {"\"a|b|c|\"", 5, 2, JsonToken::kError, JsonLexer::Passed::kBytes},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // A new lexer for each case, since passed() keeps its value and nothing more should be read
    // after an error.
    JsonLexer lexer(*in.rdbuf());
    lexer.boundNextString(c.bytes, c.bars, '|');
    EXPECT_EQ(lexer.next(), c.token) << c.text;
    EXPECT_EQ(lexer.passed(), c.passed) << c.text;
  }
  // Long strings, read many bytes at a time: the bound passed is the one a byte-by-byte count
  // passes first.
  std::string body;
  // The bars stand at 6, 13 and so on to 97, 14 in 100 bytes. The loops below go one past both
  // counts, so they also cover bounds that are not reached.
  for (int i = 0; i < 100; ++i) body += i % 7 == 6 ? '|' : static_cast<char>('a' + i % 26);
  for (uint64_t bytes = 0; bytes <= 101; ++bytes) {
    for (uint64_t bars = 0; bars <= 15; ++bars) {
      JsonLexer::Passed expected = JsonLexer::Passed::kNone;
      uint64_t seen = 0;
      for (size_t i = 0; i < body.size() && expected == JsonLexer::Passed::kNone; ++i) {
        // The byte bound is tested before the bar is counted, the order count() uses. The first
        // bar is the seventh byte: with no bars allowed, a bound of 6 bytes gives kBytes and one
        // of 7 gives kSeparators.
        if (i + 1 > bytes) {
          expected = JsonLexer::Passed::kBytes;
        } else if (body[i] == '|' && ++seen > bars) {
          expected = JsonLexer::Passed::kSeparators;
        }
      }
      std::istringstream in("\"" + body + "\"");
      JsonLexer lexer(*in.rdbuf());
      lexer.boundNextString(bytes, bars, '|');
      const JsonToken token = lexer.next();
      EXPECT_EQ(lexer.passed(), expected) << bytes << " bytes, " << bars << " bars";
      // The text is compared only for a string read whole; after a passed bound it holds just a
      // part.
      if (expected == JsonLexer::Passed::kNone) {
        EXPECT_EQ(token, JsonToken::kString);
        EXPECT_EQ(lexer.text(), body);
      }
    }
  }
  // A bound is dropped by any other token but ':', and the default one holds then.
  std::istringstream in("1 \"abcdef\"");
  JsonLexer lexer(*in.rdbuf());
  lexer.setDefaultBound(5);
  lexer.boundNextString(100, JsonLexer::kNoBound, '|');
  // The number drops the bound of 100 bytes, so the string falls back to the default of 5 and
  // fails at its sixth byte, the f.
  EXPECT_EQ(lexer.next(), JsonToken::kUnsigned);
  EXPECT_EQ(lexer.next(), JsonToken::kError);
  EXPECT_EQ(lexer.passed(), JsonLexer::Passed::kDefaultBytes);
  // The opening quote is the third byte of the line, and its place is kept although the string
  // failed.
  EXPECT_EQ(lexer.stringStart().column, 3u);
}

}  // namespace
}  // namespace kiln
