/*
 * Converts feature rules between the server's form, a code with a text of pieces, and the typed
 * FeatureRule. Reading checks the code's bit, takes the empty rule of the remaining type, cuts the
 * text and lets the overload for that kind fill the record. Writing goes the other way, then reads
 * its own text back and fails unless the same rule returns. The two directions of a kind therefore
 * have to change together. No state is shared: each result depends on the arguments alone.
 */
#include "database/server_feature.h"

#include "database/amf_database.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kiln {
namespace {

using Pieces = std::vector<std::string>;

constexpr char kEscape = '\\';
constexpr char kRangeDash = '-';
constexpr const char* kAnySizeText = "*";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading, saturated instead of overflowing.
int32_t parseNumber(std::string_view text) {
  // Text without leading digits reads as 0 and whatever follows the digits is ignored: "12ab"
  // gives 12, "" and "x" give 0.
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  // Takes one sign at most: in "+-5" the '-' is no digit, so the result is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // 2147483648, the magnitude of the lowest int32_t: one more than a positive result may hold.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the next value * 10 + 9 far inside int64_t, however many
    // digits follow.
    if (value > kLimit) value = kLimit;
  }
  if (negative) return static_cast<int32_t>(-value);
  // "2147483648" comes out as 2147483647, while "-2147483648" is exact.
  return static_cast<int32_t>(value < kLimit ? value : kLimit - 1);
}

std::vector<int32_t> parseNumbers(const Pieces& pieces) {
  std::vector<int32_t> numbers;
  numbers.reserve(pieces.size());
  for (const std::string& piece : pieces) numbers.push_back(parseNumber(piece));
  return numbers;
}

// Pieces ending in a backslash carry an escaped separator: join them to the next piece.
Pieces rejoinEscaped(const Pieces& pieces) {
  Pieces joined;
  std::string accumulator;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    bool last = i + 1 == pieces.size();
    // The last piece has nothing to be joined to, so it is closed here even when it ends in a
    // backslash, which it keeps.
    if (piece.empty() || piece.back() != kEscape || last) {
      accumulator += piece;
      joined.push_back(std::move(accumulator));
      accumulator.clear();
    } else {
      accumulator.append(piece, 0, piece.size() - 1);
      accumulator += kFeatureTextSeparator;
    }
  }
  return joined;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The character after a backslash is taken literally; a lone backslash at the very end stays.
    if (text[i] == kEscape && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The text's pieces into the record of its kind, one overload per kind: a new kind does not
// compile until it has a reading. false when the pieces give no rule of the kind.
bool parsePieces(Pieces pieces, PackageName& record) {
  record.names = std::move(pieces);
  return true;
}

bool parsePieces(Pieces pieces, CertMd5& record) {
  record.digests = std::move(pieces);
  return true;
}

bool parsePieces(Pieces pieces, ApkSize& record) {
  record.sizes = parseNumbers(pieces);
  return true;
}

bool parsePieces(Pieces pieces, ClassPrefix& record) {
  record.prefixes = std::move(pieces);
  return true;
}

bool parsePieces(Pieces pieces, ClassSuffix& record) {
  record.suffixes = std::move(pieces);
  return true;
}

// Any number of pieces other than three gives the empty record.
bool parsePieces(Pieces pieces, ZipEntry& record) {
  if (pieces.size() != 3) return true;
  record.entryName = pieces[0];
  record.entrySize = pieces[1] == kAnySizeText ? ZipEntry::kAnySize : parseNumber(pieces[1]);
  record.entryCrc = pieces[2];
  return true;
}

bool parsePieces(Pieces pieces, ConstantString& record) {
  // Rejoining comes first, since the cut has already split the text at escaped separators too.
  for (const std::string& joined : rejoinEscaped(pieces)) {
    record.strings.push_back(unescape(joined));
  }
  return true;
}

bool parsePieces(Pieces pieces, ApkVersion& record) {
  for (const std::string& piece : pieces) {
    std::string_view view = piece;
    size_t dash = view.find(kRangeDash);
    // Without a dash the whole piece is the low end. "5" gives 5 and 0, "3-7" gives 3 and 7, and
    // "3-7-9" also gives 3 and 7. Both lists grow together, so equal indexes belong to one range.
    record.lows.push_back(parseNumber(view.substr(0, dash)));
    if (dash == std::string_view::npos) {
      record.highs.push_back(0);
      continue;
    }
    std::string_view rest = view.substr(dash + 1);
    record.highs.push_back(parseNumber(rest.substr(0, rest.find(kRangeDash))));
  }
  return true;
}

bool parsePieces(Pieces pieces, MinClassSuffix& record) {
  // The count is a required first piece; one that is no number reads as 0 and is refused below.
  if (pieces.empty()) return false;
  record.minCount = parseNumber(pieces[0]);
  if (record.minCount <= 0) return false;
  record.suffixes.assign(pieces.begin() + 1, pieces.end());
  return true;
}

bool parsePieces(Pieces pieces, PackageSha256& record) {
  record.digests = std::move(pieces);
  return true;
}

bool parsePieces(Pieces pieces, DexSha256& record) {
  record.digests = std::move(pieces);
  return true;
}

// Joins pieces with '|'. A text ending in '|' loses its empty last piece when it is cut, so an
// empty last piece, or an escaped '|' at the very end, needs one more '|'.
std::string joinPieces(const Pieces& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += kFeatureTextSeparator;
    text += pieces[i];
  }
  // The pieces "a" and "" give "a||", and a single empty piece gives "|". The emptiness test runs
  // first, so back() is never called on an empty text.
  if (!pieces.empty() && (pieces.back().empty() || text.back() == kFeatureTextSeparator)) text += kFeatureTextSeparator;
  return text;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped as well, or unescape would take one in the string for an escape.
    if (c == kEscape || c == kFeatureTextSeparator) out += kEscape;
    out += c;
  }
  return out;
}

Pieces numberPieces(const std::vector<int32_t>& numbers) {
  Pieces pieces;
  for (int32_t n : numbers) pieces.push_back(std::to_string(n));
  return pieces;
}

// The pieces of each kind's text, one overload per kind as for parsePieces.
Pieces formatPieces(const PackageName& r) { return r.names; }
Pieces formatPieces(const CertMd5& r) { return r.digests; }
Pieces formatPieces(const ApkSize& r) { return numberPieces(r.sizes); }
Pieces formatPieces(const ClassPrefix& r) { return r.prefixes; }
Pieces formatPieces(const ClassSuffix& r) { return r.suffixes; }

Pieces formatPieces(const ZipEntry& r) {
  std::string size = r.entrySize == ZipEntry::kAnySize ? kAnySizeText : std::to_string(r.entrySize);
  // Three pieces even when some are empty, as the reader fills the record from exactly three.
  return {r.entryName, size, r.entryCrc};
}

Pieces formatPieces(const ConstantString& r) {
  Pieces escaped;
  for (const std::string& s : r.strings) escaped.push_back(escape(s));
  return escaped;
}

Pieces formatPieces(const ApkVersion& r) {
  Pieces ranges;
  // Stops at the shorter list; the rule read back then differs, and formatServerFeature fails.
  for (size_t i = 0; i < r.lows.size() && i < r.highs.size(); ++i) {
    ranges.push_back(std::to_string(r.lows[i]) + kRangeDash + std::to_string(r.highs[i]));
  }
  return ranges;
}

Pieces formatPieces(const PackageSha256& r) { return r.digests; }
Pieces formatPieces(const DexSha256& r) { return r.digests; }

Pieces formatPieces(const MinClassSuffix& r) {
  Pieces pieces{std::to_string(r.minCount)};
  pieces.insert(pieces.end(), r.suffixes.begin(), r.suffixes.end());
  return pieces;
}

std::string formatText(const FeatureRule& rule) {
  return joinPieces(std::visit([](const auto& record) { return formatPieces(record); }, rule));
}

}  // namespace

std::vector<std::string> splitFeatureText(std::string_view text) {
  std::vector<std::string> pieces;
  forEachFeatureTextPiece(text, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::optional<FeatureRule> parseServerFeature(int16_t code, std::string_view text) {
  if ((code & kServerCodeBit) == 0) return std::nullopt;
  // The bit is known to be set here, so subtracting it undoes the addition in formatServerFeature.
  std::optional<FeatureRule> rule = emptyFeatureRule(code - kServerCodeBit);
  if (!rule) return std::nullopt;
  const bool parsed =
      std::visit([&](auto& record) { return parsePieces(splitFeatureText(text), record); }, *rule);
  if (!parsed) return std::nullopt;
  return rule;
}

bool encodeServerFeature(int16_t code, std::string_view text, Bytes& blob) {
  std::optional<FeatureRule> rule = parseServerFeature(code, text);
  // The blob is handed to the encoder only once the text has given a rule.
  return rule && encodeFeatureRule(*rule, blob) == kDbOk;
}

int formatServerFeature(const FeatureRule& rule, VirusFeature& out) {
  auto code = static_cast<int16_t>(featureType(rule) + kServerCodeBit);
  std::string text = formatText(rule);
  std::optional<FeatureRule> back = parseServerFeature(code, text);
  // Catches rules the text cannot carry: a package name holding '|' comes back as two names, and a
  // range from -5 to 7, written "-5-7", comes back with a low of 0. `out` is assigned only after
  // this check, so a failure leaves it as it was.
  if (!back || *back != rule) return kDbFailed;
  out.code = code;
  out.text = std::move(text);
  return kDbOk;
}

}  // namespace kiln
