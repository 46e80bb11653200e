#include "cli/rule_file_reader.h"

#include "base/hex.h"
#include "cli/output_text.h"
#include "database/server_feature.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

using nlohmann::json;

constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// What the next string may hold, counted as it arrives: its bytes (an escape as one byte, the
// least it stands for) and its '|' (each ends a piece, so there are at least as many pieces).
// Both counts can only understate the string, so a bound passed is passed for certain. The
// texts say so, for the line that reports it; empty for a string that is no text.
struct StringBound {
  uint64_t bytes = kMaxPlainStringBytes;
  uint64_t bars = kNoBound;
  std::string bytesPassed;
  std::string barsPassed;
};

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
};

std::string at(const Position& p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// The characters of the JSON text, one at a time, with their line and column (in bytes), and
// whether they lie inside a string. A string past its bound ends the input there, so that
// neither the parser's buffers nor anything after them ever hold more of it.
class BoundedInput {
 public:
  explicit BoundedInput(std::streambuf& buffer) : buffer_(buffer) {}
  BoundedInput(const BoundedInput&) = delete;
  BoundedInput& operator=(const BoundedInput&) = delete;

  bool atEnd() const { return passed_ != nullptr || buffer_.sgetc() == Traits::eof(); }
  char peek() const { return Traits::to_char_type(buffer_.sgetc()); }
  void advance() { take(Traits::to_char_type(buffer_.sbumpc())); }

  // The bound of the next string that opens; any other value starting first drops it.
  void boundNextString(StringBound bound) { next_ = std::move(bound); }
  // What the bound passed says (empty for a string that is no text), or nullptr.
  const std::string* passed() const { return passed_; }
  Position here() const { return here_; }
  Position stringStart() const { return stringStart_; }

 private:
  using Traits = std::char_traits<char>;
  void take(char c);
  void takeInString(char c);

  std::streambuf& buffer_;
  Position here_;
  Position stringStart_;
  StringBound next_;
  StringBound current_;
  uint64_t bytes_ = 0;
  uint64_t bars_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  int hexDigits_ = 0;
  const std::string* passed_ = nullptr;
};

void BoundedInput::take(char c) {
  if (c == '\n') {
    ++here_.line;
    here_.column = 0;
  } else {
    ++here_.column;
  }
  if (inString_) {
    takeInString(c);
  } else if (c == '"') {
    inString_ = true;
    stringStart_ = here_;
    current_ = std::move(next_);
    next_ = StringBound{};
    bytes_ = 0;
    bars_ = 0;
  } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ':') {
    next_ = StringBound{};
  }
}

void BoundedInput::takeInString(char c) {
  if (hexDigits_ > 0) {
    --hexDigits_;
    return;
  }
  if (escape_) {
    escape_ = false;
    if (c == 'u') hexDigits_ = 4;
    return;
  }
  if (c == '"') {
    inString_ = false;
    return;
  }
  escape_ = c == '\\';
  ++bytes_;
  if (c == kFeatureTextSeparator) ++bars_;
  if (bytes_ > current_.bytes) {
    passed_ = &current_.bytesPassed;
  } else if (bars_ > current_.bars) {
    passed_ = &current_.barsPassed;
  }
}

// The input iterator nlohmann's parser reads BoundedInput through.
class InputIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  InputIterator() = default;
  explicit InputIterator(BoundedInput& input) : input_(&input) {}
  char operator*() const { return input_->peek(); }
  InputIterator& operator++() {
    input_->advance();
    return *this;
  }
  bool operator==(const InputIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const InputIterator& other) const { return !(*this == other); }

 private:
  bool atEnd() const { return input_ == nullptr || input_->atEnd(); }
  BoundedInput* input_ = nullptr;
};

// Where a value lies in a rule file; the places that are counted or hold texts.
enum class Place {
  kOther,
  kTop,
  kRecords,
  kRecord,
  kFeatures,
  kFeature,
  kRecordText,
  kFeatureText
};
enum class Text { kNone, kRecord, kFeature };

bool isRecordTextKey(const std::string& key) {
  return key == "name" || key == "description" || key == "label" || key == "advice" ||
         key == "text5" || key == "text6" || key == "text8" || key == "text10";
}

struct Frame {
  json* node = nullptr;
  Place place = Place::kOther;
  std::string key;  // of an object, the key whose value is being read
};

// What a string in `frame` under its current key is: a record's text, a feature text (either
// as a string or as the "hex" of {"hex": ...}, output_text.h), or neither.
Text textOf(const Frame& frame, bool& hex) {
  hex = frame.key == "hex" &&
        (frame.place == Place::kRecordText || frame.place == Place::kFeatureText);
  if (hex) return frame.place == Place::kRecordText ? Text::kRecord : Text::kFeature;
  if (frame.place == Place::kRecord && isRecordTextKey(frame.key)) return Text::kRecord;
  if (frame.place == Place::kFeature && frame.key == "text") return Text::kFeature;
  return Text::kNone;
}

// Builds the document as nlohmann's own reader does, refusing duplicate keys and counting the
// records, the features and the texts against the limits as they arrive.
class RuleFileSax final : public json::json_sax_t {
 public:
  RuleFileSax(BoundedInput& input, const UpdateLimits& limits) : input_(input), limits_(limits) {}

  bool null() override { return place(json(nullptr)) != nullptr; }
  bool boolean(bool value) override { return place(json(value)) != nullptr; }
  bool number_integer(json::number_integer_t value) override {
    return place(json(value)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t value) override {
    return place(json(value)) != nullptr;
  }
  bool number_float(json::number_float_t value, const json::string_t&) override {
    return place(json(value)) != nullptr;
  }
  bool binary(json::binary_t& value) override { return place(json::binary(value)) != nullptr; }
  bool string(json::string_t& value) override;
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(json::string_t& key) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override;

  json& document() { return root_; }
  const std::string& error() const { return error_; }

 private:
  json* place(json&& value);
  bool open(json&& container);
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool countElement(Place parent);
  bool countText(std::string_view text, Text kind);
  Place childPlace(const json& container) const;
  std::string where(Text kind) const;
  StringBound boundOf(const Frame& frame) const;
  bool fail(std::string error) {
    error_ = std::move(error);
    return false;
  }

  BoundedInput& input_;
  const UpdateLimits& limits_;
  json root_;
  std::vector<Frame> frames_;
  uint64_t records_ = 0;
  uint64_t features_ = 0;
  uint64_t textBytes_ = 0;
  std::string error_;
};

json* RuleFileSax::place(json&& value) {
  if (frames_.empty()) {
    if (!value.is_object()) {
      fail("rule file: must be an object");
      return nullptr;
    }
    root_ = std::move(value);
    return &root_;
  }
  Frame& parent = frames_.back();
  if (!countElement(parent.place)) return nullptr;
  if (parent.node->is_array()) {
    parent.node->push_back(std::move(value));
    return &parent.node->back();
  }
  json& slot = (*parent.node)[parent.key];
  slot = std::move(value);
  return &slot;
}

bool RuleFileSax::open(json&& container) {
  const Place place = childPlace(container);
  json* node = this->place(std::move(container));
  if (node == nullptr) return false;
  frames_.push_back(Frame{node, place, {}});
  return true;
}

Place RuleFileSax::childPlace(const json& container) const {
  if (frames_.empty()) return Place::kTop;
  const Frame& parent = frames_.back();
  const bool list = container.is_array();
  switch (parent.place) {
    case Place::kTop:
      return list && parent.key == "records" ? Place::kRecords : Place::kOther;
    case Place::kRecords:
      return list ? Place::kOther : Place::kRecord;
    case Place::kRecord:
      if (list) return parent.key == "features" ? Place::kFeatures : Place::kOther;
      return isRecordTextKey(parent.key) ? Place::kRecordText : Place::kOther;
    case Place::kFeatures:
      return list ? Place::kOther : Place::kFeature;
    case Place::kFeature:
      return !list && parent.key == "text" ? Place::kFeatureText : Place::kOther;
    case Place::kOther:
    case Place::kRecordText:
    case Place::kFeatureText:
      return Place::kOther;
  }
  return Place::kOther;
}

bool RuleFileSax::countElement(Place parent) {
  if (parent == Place::kRecords) {
    features_ = 0;
    if (++records_ > limits_.maxRecords) {
      return fail("rule file: more records than the limit of " +
                  std::to_string(limits_.maxRecords));
    }
  } else if (parent == Place::kFeatures && ++features_ > limits_.maxFeaturesPerRecord) {
    return fail(where(Text::kRecord) + ": more features than the limit of " +
                std::to_string(limits_.maxFeaturesPerRecord));
  }
  return true;
}

std::string RuleFileSax::where(Text kind) const {
  std::string text = "record " + std::to_string(records_);
  if (kind == Text::kFeature) text += ", feature " + std::to_string(features_);
  return text;
}

bool RuleFileSax::countText(std::string_view text, Text kind) {
  textBytes_ += text.size();
  if (textBytes_ > limits_.maxTotalBytes) {
    return fail(where(kind) + ": the texts of the file pass the limit of " +
                std::to_string(limits_.maxTotalBytes) + " bytes together");
  }
  if (kind != Text::kFeature) return true;
  const std::string passed = featureTextLimitPassed(text, limits_);
  return passed.empty() || fail(where(kind) + ": " + passed);
}

bool RuleFileSax::string(json::string_t& value) {
  if (!frames_.empty()) {
    bool hex = false;
    const Text kind = textOf(frames_.back(), hex);
    std::vector<uint8_t> bytes;
    if (kind != Text::kNone && !hex && !countText(value, kind)) return false;
    // A text in hex that does not decode is refused by the reading of the fields.
    if (kind != Text::kNone && hex && hexDecode(value, bytes) &&
        !countText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   kind)) {
      return false;
    }
  }
  return place(json(std::move(value))) != nullptr;
}

StringBound RuleFileSax::boundOf(const Frame& frame) const {
  bool hex = false;
  const Text kind = textOf(frame, hex);
  StringBound bound;
  if (kind == Text::kNone) return bound;
  const uint64_t left = limits_.maxTotalBytes - textBytes_;
  const std::string total = where(kind) + ": the texts of the file pass the limit of " +
                            std::to_string(limits_.maxTotalBytes) + " bytes together";
  bound.bytes = left;
  bound.bytesPassed = total;
  if (kind == Text::kFeature) {
    if (limits_.maxTextBytes <= left) {
      bound.bytes = limits_.maxTextBytes;
      bound.bytesPassed = where(kind) + ": a feature text above the limit of " +
                          std::to_string(limits_.maxTextBytes) + " bytes (read up to there)";
    }
    bound.bars = limits_.maxPiecesPerText;
    bound.barsPassed = where(kind) + ": a feature text above the limit of " +
                       std::to_string(limits_.maxPiecesPerText) + " pieces (read up to there)";
  }
  if (hex) {  // two digits a byte; the pieces are counted once it is decoded
    bound.bytes = bound.bytes > kNoBound / 2 ? kNoBound : bound.bytes * 2;
    bound.bars = kNoBound;
  }
  return bound;
}

bool RuleFileSax::key(json::string_t& key) {
  Frame& frame = frames_.back();
  if (frame.node->contains(key)) {
    return fail("duplicate key \"" + printable(key) + "\" at " + at(input_.stringStart()) +
                " (each key may be given once in an object)");
  }
  frame.key = key;
  input_.boundNextString(boundOf(frame));
  return true;
}

bool RuleFileSax::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
  if (const std::string* passed = input_.passed()) {
    return fail(!passed->empty()
                    ? *passed
                    : at(input_.stringStart()) + ": a string of more than " +
                          std::to_string(kMaxPlainStringBytes) + " bytes where no text goes");
  }
  return fail("not valid JSON at " + at(input_.here()));
}

}  // namespace

bool readRuleText(std::istream& in, const UpdateLimits& limits, RuleFile& rules,
                  std::string& error) {
  rules = RuleFile{};
  if (in.rdbuf() == nullptr) {
    error = "nothing to read";
    return false;
  }
  BoundedInput input(*in.rdbuf());
  RuleFileSax sax(input, limits);
  if (!json::sax_parse(InputIterator(input), InputIterator(), &sax)) {
    error = sax.error();
    return false;
  }
  return parseRuleFile(sax.document(), rules, error, limits);
}

bool readRuleFile(const std::string& path, const UpdateLimits& limits, RuleFile& rules,
                  std::ostream& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "amscan: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  std::string error;
  if (!readRuleText(in, limits, rules, error)) {
    err << "amscan: " << path << ": " << error << "\n";
    return false;
  }
  return true;
}

}  // namespace kiln
