#include "cli/rule_file_reader.h"

#include "base/hex.h"
#include "cli/json_lexer.h"
#include "cli/output_text.h"
#include "cli/rule_check.h"
#include "database/server_feature.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kiln {
namespace {

using nlohmann::json;

constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// What the next string may hold, counted as it arrives: its bytes (an escape as one byte, the
// least it stands for) and its '|' (each ends a piece, so there are at least as many pieces).
// Both counts can only understate the string, so a bound passed is passed for certain. The
// bound says which it was, for the line that reports it.
enum class Bound { kNone, kPlainString, kAllTexts, kTextBytes, kTextPieces };
struct StringBound {
  uint64_t bytes = kMaxPlainStringBytes;
  uint64_t bars = kNoBound;
  Bound bytesBound = Bound::kPlainString;
  Bound barsBound = Bound::kNone;
};

std::string at(const JsonPosition& p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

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

bool isRecordTextKey(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "name";
    case 5:
      return key == "label" || key == "text5" || key == "text6" || key == "text8";
    case 6:
      return key == "advice" || key == "text10";
    case 11:
      return key == "description";
    default:
      return false;
  }
}

struct Frame {
  json* node = nullptr;  // outside a record, the container being built; in one, none
  Place place = Place::kOther;
  bool list = false;
  std::string key;          // of an object, the key whose value is being read
  json* slot = nullptr;     // outside a record, where its value goes
  Text text = Text::kNone;  // what a string under the key is (textOf)
  bool hex = false;
};

// The keys of one object inside a record, to find one given twice: a few are compared one by one,
// more go into a hash set.
class KeySet {
 public:
  void clear() {
    used_ = 0;
    many_.clear();
  }
  // False when `key` is in the set already; otherwise it is added.
  bool insert(const std::string& key) {
    if (!many_.empty()) return many_.insert(key).second;
    for (size_t i = 0; i < used_; ++i) {
      if (few_[i] == key) return false;
    }
    if (used_ == kFew) {
      many_.insert(few_.begin(), few_.end());
      many_.insert(key);
      return true;
    }
    if (used_ == few_.size()) few_.emplace_back();
    few_[used_++] = key;
    return true;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<std::string> few_;
  size_t used_ = 0;
  std::unordered_set<std::string> many_;
};

// What a string in `frame` under its current key is: a record's text, a feature text (either
// as a string or as the "hex" of {"hex": ...}, output_text.h), or neither.
Text textOf(const Frame& frame, bool& hex) {
  hex = (frame.place == Place::kRecordText || frame.place == Place::kFeatureText) &&
        frame.key == "hex";
  if (hex) return frame.place == Place::kRecordText ? Text::kRecord : Text::kFeature;
  if (frame.place == Place::kRecord && isRecordTextKey(frame.key)) return Text::kRecord;
  if (frame.place == Place::kFeature && frame.key == "text") return Text::kFeature;
  return Text::kNone;
}

// Builds the file's own object as nlohmann's reader does, refusing duplicate keys and counting
// the records, the features and the texts against the limits as they arrive. A record is not
// built as a document: its steps are kept (RecordSteps), read into its VirusInfo when it closes
// (its document is made from them only when it is not plain), handed on, and dropped, so the
// reading holds one record at a time. The handler of parseJson (json_lexer.h).
class RuleFileSax {
 public:
  RuleFileSax(JsonLexer& input, const UpdateLimits& limits, const RuleRecordSink& onRecord,
              const RuleProblemSink& onProblem)
      : input_(input), limits_(limits), onRecord_(onRecord), onProblem_(onProblem) {
    input_.setDefaultBound(kMaxPlainStringBytes);
  }

  bool null() {
    if (!inRecord()) return place(json(nullptr)) != nullptr;
    if (!enterInRecord(false)) return false;
    steps_.add(RecordSteps::Kind::kNull);
    return true;
  }
  bool boolean(bool value) {
    if (!inRecord()) return place(json(value)) != nullptr;
    if (!enterInRecord(false)) return false;
    steps_.addBoolean(value);
    return true;
  }
  bool integer(int64_t value) {
    if (!inRecord()) return place(json(value)) != nullptr;
    if (!enterInRecord(value >= INT32_MIN && value <= INT32_MAX, value)) return false;
    steps_.addInteger(value);
    return true;
  }
  bool unsignedInteger(uint64_t value) {
    if (!inRecord()) return place(json(value)) != nullptr;
    // As the document reads it for an id: the bits as an int64.
    const auto asSigned = static_cast<int64_t>(value);
    if (!enterInRecord(asSigned >= INT32_MIN && asSigned <= INT32_MAX, asSigned)) return false;
    steps_.addUnsigned(value);
    return true;
  }
  bool floating(double value) {
    if (!inRecord()) return place(json(value)) != nullptr;
    if (!enterInRecord(false)) return false;
    steps_.addFloat(value);
    return true;
  }
  bool string(std::string& value);
  bool startObject() { return open(false); }
  bool startArray() { return open(true); }
  bool endObject() { return close(); }
  bool endArray() { return close(); }
  bool key(std::string& key);
  bool parseError();

  const json& document() const { return root_; }
  uint64_t records() const { return records_; }

 private:
  json* place(json&& value);
  bool enterInRecord(bool idInRange, int64_t id = 0);
  bool open(bool list);
  bool close();
  void finishRecord();
  bool countElement(Place parent);
  bool countText(std::string_view text, Text kind);
  Place childPlace(bool list) const;
  RuleProblem here(Text kind, const char* code, std::string text) const;
  StringBound boundOf(const Frame& frame);
  void report(RuleProblem problem) {
    if (inRecord()) recordFailed_ = true;
    onProblem_(std::move(problem));
  }
  bool fail(RuleProblem problem) {
    report(std::move(problem));
    return false;
  }
  bool inRecord() const { return recordDepth_ != kNoRecord; }

  static constexpr size_t kNoRecord = SIZE_MAX;

  JsonLexer& input_;
  const UpdateLimits& limits_;
  const RuleRecordSink& onRecord_;
  const RuleProblemSink& onProblem_;
  json root_;
  std::vector<Frame> frames_;
  size_t recordDepth_ = kNoRecord;  // the index in frames_ of the record being read
  RecordSteps steps_;               // of the record being read
  VirusInfo record_;                // read from them when plain, its memory reused
  std::vector<KeySet> keySets_;     // of the objects open in the record, by their index in frames_
  bool hasId_ = false;              // the record's "id" holds an int32 now
  int32_t id_ = 0;
  uint64_t records_ = 0;
  uint64_t features_ = 0;
  uint64_t textBytes_ = 0;
  bool recordFailed_ = false;
  Text boundText_ = Text::kNone;  // of the string the bounds were set for
  StringBound bound_;             // the bounds set for it
};

json* RuleFileSax::place(json&& value) {
  if (frames_.empty()) {
    if (!value.is_object()) {
      fail(here(Text::kNone, "not-an-object", "must be an object"));
      return nullptr;
    }
    root_ = std::move(value);
    return &root_;
  }
  Frame& parent = frames_.back();
  if (!countElement(parent.place)) return nullptr;
  if (parent.place == Place::kRecords && !value.is_object()) {
    RuleProblem p = here(Text::kRecord, "not-an-object", "must be an object");
    p.hint = "write {\"id\": ..., \"features\": [...]}";
    report(std::move(p));
  }
  if (parent.node->is_array()) {
    parent.node->push_back(std::move(value));
    return &parent.node->back();
  }
  *parent.slot = std::move(value);
  return parent.slot;
}

// A value inside a record: counted, and, when it is the value of the record's "id", what the
// record's id is from now on.
bool RuleFileSax::enterInRecord(bool idInRange, int64_t id) {
  const Frame& parent = frames_.back();
  if (!countElement(parent.place)) return false;
  if (frames_.size() - 1 == recordDepth_ && parent.key == "id") {
    hasId_ = idInRange;
    id_ = static_cast<int32_t>(id);
  }
  return true;
}

bool RuleFileSax::open(bool list) {
  const Place place = childPlace(list);
  const RecordSteps::Kind kind = list ? RecordSteps::Kind::kList : RecordSteps::Kind::kObject;
  if (place == Place::kRecord) {
    if (!countElement(Place::kRecords)) return false;
    recordDepth_ = frames_.size();
    steps_.clear();
    hasId_ = false;
  } else if (inRecord()) {
    if (!enterInRecord(false)) return false;
  } else {
    json* node = this->place(list ? json::array() : json::object());
    if (node == nullptr) return false;
    frames_.push_back(Frame{node, place, list, {}});
    return true;
  }
  if (!list) {
    if (keySets_.size() <= frames_.size()) keySets_.resize(frames_.size() + 1);
    keySets_[frames_.size()].clear();
  }
  steps_.add(kind);
  frames_.push_back(Frame{nullptr, place, list, {}});
  return true;
}

bool RuleFileSax::close() {
  const bool list = frames_.back().list;
  if (frames_.size() - 1 == recordDepth_) {
    finishRecord();
    recordDepth_ = kNoRecord;
  } else if (inRecord()) {
    steps_.add(list ? RecordSteps::Kind::kListEnd : RecordSteps::Kind::kObjectEnd);
  }
  frames_.pop_back();
  return true;
}

void RuleFileSax::finishRecord() {
  if (readPlainRuleRecord(steps_, limits_, record_)) {
    if (!recordFailed_) onRecord_(std::move(record_), records_);
    return;
  }
  VirusInfo info;
  std::vector<RuleProblem> problems;
  const bool read = parseRuleRecord(steps_.document(), records_, limits_, info, problems);
  for (RuleProblem& problem : problems) onProblem_(std::move(problem));
  if (read && !recordFailed_) onRecord_(std::move(info), records_);
}

Place RuleFileSax::childPlace(bool list) const {
  if (frames_.empty()) return Place::kTop;
  const Frame& parent = frames_.back();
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
    recordFailed_ = false;
    if (++records_ > limits_.maxRecords) {
      return fail(here(Text::kNone, "limit-passed",
                       "more records than the limit of " + std::to_string(limits_.maxRecords)));
    }
  } else if (parent == Place::kFeatures && ++features_ > limits_.maxFeaturesPerRecord) {
    return fail(
        here(Text::kRecord, "limit-passed",
             "more features than the limit of " + std::to_string(limits_.maxFeaturesPerRecord)));
  }
  return true;
}

// A problem of the record (and feature) being read, with the record's id when it has been read.
RuleProblem RuleFileSax::here(Text kind, const char* code, std::string text) const {
  RuleProblem p;
  p.code = code;
  p.text = std::move(text);
  if (kind == Text::kNone) return p;
  p.record = records_;
  if (kind == Text::kFeature) p.feature = features_;
  if (inRecord() && hasId_) {
    p.hasId = true;
    p.id = id_;
  }
  return p;
}

bool RuleFileSax::countText(std::string_view text, Text kind) {
  textBytes_ += text.size();
  if (textBytes_ > limits_.maxTotalBytes) {
    return fail(here(kind, "limit-passed",
                     "the texts of the file pass the limit of " +
                         std::to_string(limits_.maxTotalBytes) + " bytes together"));
  }
  if (kind != Text::kFeature) return true;
  std::string passed = featureTextLimitPassed(text, limits_);
  return passed.empty() || fail(here(kind, "limit-passed", std::move(passed)));
}

bool RuleFileSax::string(std::string& value) {
  if (!frames_.empty()) {
    const bool hex = frames_.back().hex;
    const Text kind = frames_.back().text;
    std::vector<uint8_t> bytes;
    if (kind != Text::kNone && !hex && !countText(value, kind)) return false;
    // A text in hex that does not decode is refused by the reading of the fields.
    if (kind != Text::kNone && hex && hexDecode(value, bytes) &&
        !countText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   kind)) {
      return false;
    }
  }
  if (!inRecord()) return place(json(std::move(value))) != nullptr;
  if (!enterInRecord(false)) return false;
  steps_.addText(RecordSteps::Kind::kString, value);
  return true;
}

StringBound RuleFileSax::boundOf(const Frame& frame) {
  const bool hex = frame.hex;
  const Text kind = frame.text;
  StringBound bound;
  boundText_ = kind;
  if (kind == Text::kNone) return bound;
  const uint64_t left = limits_.maxTotalBytes - textBytes_;
  bound.bytes = left;
  bound.bytesBound = Bound::kAllTexts;
  if (kind == Text::kFeature) {
    if (limits_.maxTextBytes <= left) {
      bound.bytes = limits_.maxTextBytes;
      bound.bytesBound = Bound::kTextBytes;
    }
    bound.bars = limits_.maxPiecesPerText;
    bound.barsBound = Bound::kTextPieces;
  }
  if (hex) {  // two digits a byte; the pieces are counted once it is decoded
    bound.bytes = bound.bytes > kNoBound / 2 ? kNoBound : bound.bytes * 2;
    bound.bars = kNoBound;
  }
  return bound;
}

// A key given twice is reported, and the reading goes on (the second value is read in place of
// the first), so that the rest of the file is checked too; the record is not written.
bool RuleFileSax::key(std::string& key) {
  Frame& frame = frames_.back();
  bool inserted = true;
  if (inRecord()) {
    inserted = keySets_[frames_.size() - 1].insert(key);
  } else {
    // One lookup: the key's place is made now, and its value put there when it is read.
    const auto emplaced = frame.node->get_ref<json::object_t&>().try_emplace(key);
    frame.slot = &emplaced.first->second;
    inserted = emplaced.second;
  }
  if (!inserted) {
    RuleProblem p = here(inRecord() ? Text::kRecord : Text::kNone, "duplicate-key",
                         "duplicate key \"" + printable(key) + "\" at " + at(input_.stringStart()) +
                             " (each key may be given once in an object)");
    p.field = key;
    p.hint = "keep one of the two";
    report(std::move(p));
  }
  frame.key = key;
  if (inRecord()) steps_.addText(RecordSteps::Kind::kKey, key);
  frame.text = textOf(frame, frame.hex);
  bound_ = boundOf(frame);
  input_.boundNextString(bound_.bytes, bound_.bars, kFeatureTextSeparator);
  return true;
}

bool RuleFileSax::parseError() {
  Bound passed = Bound::kNone;
  switch (input_.passed()) {
    case JsonLexer::Passed::kNone:
      break;
    case JsonLexer::Passed::kDefaultBytes:
      passed = Bound::kPlainString;
      break;
    case JsonLexer::Passed::kBytes:
      passed = bound_.bytesBound;
      break;
    case JsonLexer::Passed::kSeparators:
      passed = bound_.barsBound;
      break;
    case JsonLexer::Passed::kNumberBytes:
      return fail(here(Text::kNone, "number-too-long",
                       at(input_.here()) + ": a number of more than " +
                           std::to_string(JsonLexer::kMaxNumberBytes) + " bytes"));
  }
  switch (passed) {
    case Bound::kNone:
      break;
    case Bound::kPlainString:
      return fail(here(Text::kNone, "string-too-long",
                       at(input_.stringStart()) + ": a string of more than " +
                           std::to_string(kMaxPlainStringBytes) + " bytes where no text goes"));
    case Bound::kAllTexts:
      return fail(here(boundText_, "limit-passed",
                       "the texts of the file pass the limit of " +
                           std::to_string(limits_.maxTotalBytes) + " bytes together"));
    case Bound::kTextBytes:
      return fail(here(boundText_, "limit-passed",
                       "a feature text above the limit of " + std::to_string(limits_.maxTextBytes) +
                           " bytes (read up to there)"));
    case Bound::kTextPieces:
      return fail(here(boundText_, "limit-passed",
                       "a feature text above the limit of " +
                           std::to_string(limits_.maxPiecesPerText) +
                           " pieces (read up to there)"));
  }
  return fail(here(Text::kNone, "not-json", "not valid JSON at " + at(input_.here())));
}

// The first problem as one line, placed by position alone.
std::string firstLine(const RuleProblem& p) {
  if (isTextPlaced(p)) return p.text;
  RuleProblem placed = p;
  placed.hasId = false;
  return problemPlace(placed) + ": " + p.text;
}

}  // namespace

bool isTextPlaced(const RuleProblem& problem) {
  return problem.code == "not-json" || problem.code == "duplicate-key" ||
         problem.code == "string-too-long";
}

bool readRuleStream(std::istream& in, const UpdateLimits& limits, const RuleRecordSink& onRecord,
                    const RuleProblemSink& onProblem, RuleStreamSummary& summary) {
  summary = RuleStreamSummary{};
  if (in.rdbuf() == nullptr) {
    RuleProblem p;
    p.code = "not-json";
    p.text = "nothing to read";
    onProblem(std::move(p));
    return false;
  }
  JsonLexer input(*in.rdbuf());
  RuleFileSax sax(input, limits, onRecord, onProblem);
  const bool parsed = parseJson(input, sax);
  summary.records = sax.records();
  if (!parsed) return false;
  std::vector<RuleProblem> problems;
  RuleFile keys;
  parseRuleFileKeys(sax.document(), true, keys, problems);
  for (RuleProblem& problem : problems) onProblem(std::move(problem));
  summary.dataVersion = keys.dataVersion;
  summary.dataVersionGiven = keys.dataVersionGiven;
  summary.complete = true;
  return true;
}

bool readRuleText(std::istream& in, const UpdateLimits& limits, RuleFile& rules,
                  std::string& error) {
  rules = RuleFile{};
  std::string first;
  std::string last;
  RuleStreamSummary summary;
  const bool whole = readRuleStream(
      in, limits, [&rules](VirusInfo&& info, size_t) { rules.records.push_back(std::move(info)); },
      [&first, &last](RuleProblem&& p) {
        last = firstLine(p);
        if (first.empty()) first = last;
      },
      summary);
  if (!first.empty()) {
    // A file read only in part is refused for what ended the reading.
    error = whole ? first : last;
    rules = RuleFile{};
    return false;
  }
  rules.dataVersion = summary.dataVersion;
  rules.dataVersionGiven = summary.dataVersionGiven;
  return true;
}

bool readRuleFile(const std::string& path, const UpdateLimits& limits, RuleFile& rules,
                  std::ostream& err) {
  RuleFileRun run;
  rules = RuleFile{};
  const bool read = readCheckedRuleFile(
      path, limits, false,
      [&rules](VirusInfo&& info, size_t) { rules.records.push_back(std::move(info)); }, run, err);
  if (!read) {
    rules = RuleFile{};
    return false;
  }
  rules.dataVersion = run.dataVersion;
  rules.dataVersionGiven = run.dataVersionGiven;
  return true;
}

namespace {

// The lines of one run over a rule file: each error and warning as it is found, the first
// kShownProblemsPerKind of each code, and at the end one line for each code with more.
class ProblemLines {
 public:
  ProblemLines(const std::string& path, bool strict, std::ostream& err)
      : path_(path), strict_(strict), err_(err), checker_(kShownWarningsPerKind) {}

  void error(const RuleProblem& p) {
    ++errors_;
    if (++errorCounts_[p.code] > kShownProblemsPerKind) return;
    err_ << "amscan: " << path_ << ": error: ";
    if (isTextPlaced(p) && p.record == 0) {
      err_ << p.text;
      if (!p.hint.empty()) err_ << "; " << p.hint;
    } else {
      err_ << describeProblem(p);
    }
    err_ << " [" << p.code << "]\n";
  }
  // The warnings of `info`, printed as they are found.
  void check(const VirusInfo& info, size_t position) {
    const size_t before = checker_.warnings().shown.size();
    checker_.check(info, position);
    printFrom(before);
  }
  void noDataVersion() {
    const size_t before = checker_.warnings().shown.size();
    checker_.noDataVersion();
    printFrom(before);
  }
  // The lines counting what was not shown; the run's totals into `run`.
  void finish(RuleFileRun& run) {
    for (const auto& [code, count] : errorCounts_) {
      if (count <= kShownProblemsPerKind) continue;
      err_ << "amscan: " << path_ << ": error: and " << count - kShownProblemsPerKind
           << " more errors of one kind [" << code << "]\n";
    }
    for (const auto& [code, count] : checker_.warnings().counts) {
      if (count <= kShownWarningsPerKind) continue;
      err_ << "amscan: " << path_ << level() << "and " << count - kShownWarningsPerKind
           << " more warnings of one kind: " << warningKindName(code) << "\n";
    }
    run.errors = errors_;
    run.warnings = checker_.warnings().total();
  }

 private:
  const char* level() const { return strict_ ? ": error: " : ": warning: "; }
  void printFrom(size_t from) {
    const std::vector<RuleWarning>& shown = checker_.warnings().shown;
    for (size_t i = from; i < shown.size(); ++i) {
      err_ << "amscan: " << path_ << level() << describeWarning(shown[i]) << " ["
           << warningCodeName(shown[i].code) << "]\n";
    }
  }

  const std::string& path_;
  bool strict_;
  std::ostream& err_;
  RuleChecker checker_;
  uint64_t errors_ = 0;
  std::map<std::string, uint64_t> errorCounts_;
};

}  // namespace

bool readCheckedRuleFile(const std::string& path, const UpdateLimits& limits, bool strict,
                         const RuleRecordSink& onRecord, RuleFileRun& run, std::ostream& err) {
  run = RuleFileRun{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "amscan: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  ProblemLines lines(path, strict, err);
  RuleStreamSummary summary;
  readRuleStream(
      in, limits,
      [&](VirusInfo&& info, size_t position) {
        lines.check(info, position);
        onRecord(std::move(info), position);
      },
      [&lines](RuleProblem&& p) { lines.error(p); }, summary);
  if (summary.complete && !summary.dataVersionGiven) lines.noDataVersion();
  lines.finish(run);
  run.records = summary.records;
  run.dataVersion = summary.dataVersion;
  run.dataVersionGiven = summary.dataVersionGiven;
  const uint64_t refused = run.errors + (strict ? run.warnings : 0);
  if (strict && run.warnings != 0) {
    err << "amscan: " << path << ": " << run.warnings << (run.warnings == 1 ? " rule" : " rules")
        << " cannot match as written (--strict); nothing was changed\n";
  }
  return refused == 0;
}

}  // namespace kiln
