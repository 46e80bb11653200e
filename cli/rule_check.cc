/*
 * Looks through the features of rule records for texts that parse but would not match as their
 * writer meant, and gathers warnings. RuleChecker::check takes one record and gives checkFeature a
 * Warn that knows the record and feature; checkFeature splits the text and picks the check
 * overload for the feature's kind. The overloads report through Warn::add into one RuleWarnings
 * shared by the whole run, so the limit on texts holds per code across the file, not per record.
 * The name tables and describeWarning turn the results into words.
 */
#include "cli/rule_check.h"

#include "cli/output_text.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <system_error>

namespace kiln {
namespace {

constexpr size_t kMd5HexDigits = 32;
constexpr size_t kSha256HexDigits = 64;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// An empty text is not hexadecimal here, so an empty digest or CRC fails the checks below instead
// of slipping through.
bool allHex(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isHex); }
bool isDecimal(std::string_view s) {
  // One sign is allowed and at least one digit must follow: "-5" and "+5" pass, "" and "-" do not.
  const size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return s.size() > start && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a decimal text; false when it does not fit 64 bits.
bool valueOf(std::string_view s, long long& value) {
  // std::from_chars reads a '-' but stops at a '+', so the plus is taken off first. Callers test
  // isDecimal before this, which rules out a second sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end is compared too, because from_chars also succeeds on a leading number with other text
  // after it.
  return error == std::errc() && end == s.data() + s.size();
}

// Dotted class names, as the DEX reader gives them, hold no '/' or ';'.
std::string dotted(std::string_view descriptor) {
  // "Lcom/x/Y;" becomes "com.x.Y". The result is used as the suggested spelling in a warning, not
  // for matching.
  std::string name(descriptor);
  if (name.size() >= 2 && name.front() == 'L') name.erase(0, 1);
  if (!name.empty() && name.back() == ';') name.pop_back();
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

// Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap in "\"" + a
// temporary string (bug 105329).
std::string inQuotes(std::string_view piece) {
  std::string quoted = "\"";
  quoted += excerpt(piece);
  quoted += '"';
  return quoted;
}

using Pieces = std::vector<std::string_view>;

// Where the warnings of one feature go: each is counted by its code, and only the first few of
// a code get their text made.
class Warn {
 public:
  Warn(RuleWarnings& out, size_t shownPerKind, RuleWarning where)
      : out_(out), shownPerKind_(shownPerKind), where_(std::move(where)) {}

  template <class MakeText>
  void add(int code, MakeText&& text) {
    // The count rises even when no text is made. With shownPerKind 5, the first five warnings of a
    // code get a text and the sixth is only counted; with 0 there are counts alone.
    if (++out_.counts[code] > shownPerKind_) return;
    // A copy, so that where_ keeps its bare "kind: " start for the next warning of the same
    // feature.
    RuleWarning warning = where_;
    warning.code = code;
    // text() runs here, inside add, so the lambdas may capture views into the feature's text
    // without outliving it.
    warning.text += text();
    out_.shown.push_back(std::move(warning));
  }

 private:
  // Held by reference: every Warn of one RuleChecker adds to the same counts, which is what makes
  // the limit span records.
  RuleWarnings& out_;
  size_t shownPerKind_;
  RuleWarning where_;  // the record and feature; its text the kind's name and ": "
};

void checkClassPart(std::string_view part, bool prefix, Warn& out) {
  // The tests form one chain, so a piece gets at most one warning. Emptiness comes first because
  // the last test reads part[0].
  if (part.empty()) {
    out.add(kCheckEmptyPiece, [prefix]() -> std::string {
      return prefix ? "an empty prefix matches every class; give the package part of the names"
                    : "an empty suffix never matches";
    });
  } else if (part.find('/') != std::string_view::npos || part.find(';') != std::string_view::npos) {
    out.add(kCheckDescriptorForm, [part] {
      return inQuotes(part) + " is in DEX descriptor form; class names are matched dotted: write " +
             inQuotes(dotted(part));
    });
  } else if (prefix &&
             (part[0] == '.' || part[0] == '[' || part.find("..") != std::string_view::npos)) {
    out.add(kCheckNoClassStartsSo, [part] {
      return "no class name can start with " + inQuotes(part) +
             " (names do not start with '.' or '[' and hold no \"..\")";
    });
  }
}

void checkDigest(std::string_view digest, Warn& out) {
  // Colons are looked for before the length: an MD5 in keytool's form has 32 digits and 15 colons,
  // 47 characters, and would otherwise be reported as a digest of the wrong length.
  if (digest.find(':') != std::string_view::npos) {
    out.add(kCheckDigestColons, [digest] {
      std::string plain(digest);
      plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
      return "the digest " + inQuotes(digest) +
             " has colons (keytool's form); write the 32 digits alone: " + inQuotes(plain);
    });
  } else if (digest.size() != kMd5HexDigits || !allHex(digest)) {
    out.add(kCheckDigestLength, [digest] {
      return "the digest " + inQuotes(digest) +
             " is not 32 hexadecimal digits (an MD5 of the certificate; a SHA-1 or SHA-256 never "
             "matches)";
    });
  }
}

void checkSha256(std::string_view digest, Warn& out) {
  if (digest.size() == kSha256HexDigits && allHex(digest)) return;
  out.add(kCheckSha256Length, [digest] {
    return "the digest " + inQuotes(digest) +
           " is not 64 hexadecimal digits (a SHA-256, as sha256sum prints it); as written it never "
           "matches";
  });
}

void checkZipEntry(const Pieces& parts, Warn& out) {
  // Returns early because the size and CRC are read by index below.
  if (parts.size() != 3) {
    out.add(kCheckZipEntryParts, [] {
      return std::string(
          "a ZipEntry needs three parts, \"name|size|crc\" (\"*\" for any size or CRC); as "
          "written it never matches");
    });
    return;
  }
  const std::string_view size = parts[1];
  // Size and CRC are judged apart, so "a.so|12k|00ff" gives two warnings: "12k" is no number and
  // "00ff" has leading zeros.
  if (size != "*" && !isDecimal(size)) {
    out.add(kCheckNotANumber,
            [size] { return "the size " + inQuotes(size) + " is no number; it reads as 0"; });
  }
  const std::string_view crc = parts[2];
  if (crc == "*") return;
  // A lone "0" passes both tests, being the plain text of a zero CRC, while "0a1b" is reported
  // because the text compared would be "a1b".
  if (!allHex(crc) || crc.size() > 8) {
    out.add(kCheckZipEntryCrc, [crc] {
      return "the CRC " + inQuotes(crc) + " is not up to 8 hexadecimal digits (or \"*\")";
    });
  } else if (crc.size() > 1 && crc[0] == '0') {
    out.add(kCheckZipEntryCrc, [crc] {
      return "the CRC " + inQuotes(crc) +
             " has leading zeros; entry CRCs are compared without them";
    });
  }
}

void checkVersions(const Pieces& parts, Warn& out) {
  for (const std::string_view piece : parts) {
    // Searching from index 1 splits "-5-10" into "-5" and "10". An empty or one-character piece
    // finds no dash and is reported as lacking a high bound.
    const size_t dash = piece.find('-', 1);  // a first '-' may be a sign
    if (dash == std::string_view::npos) {
      out.add(kCheckRangeWithoutHigh, [piece] {
        return "the range " + inQuotes(piece) + " has no '-': its high bound is 0";
      });
      continue;
    }
    const std::string_view low = piece.substr(0, dash);
    const std::string_view high = piece.substr(dash + 1);
    long long lowValue = 0;
    long long highValue = 0;
    // The two values stay 0 unless valueOf fills them. A bound too large for 64 bits makes valueOf
    // fail, so such a range is not called reversed; "10-5" is, and so is "5--3", whose high bound
    // is -3.
    if (!isDecimal(low) || !isDecimal(high)) {
      out.add(kCheckNotANumber,
              [piece] { return "the range " + inQuotes(piece) + " is not \"low-high\""; });
    } else if (valueOf(low, lowValue) && valueOf(high, highValue) && lowValue > highValue) {
      out.add(kCheckReversedRange, [piece] {
        return "the range " + inQuotes(piece) + " is reversed: no version code lies in it";
      });
    }
  }
}

// One check per kind; the parts are the text's pieces, which the parsed rule no longer shows.
void check(const PackageName&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) {
    if (p.empty()) out.add(kCheckEmptyPiece, [] { return std::string("an empty package name"); });
  }
}
void check(const CertMd5&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) checkDigest(p, out);
}
void check(const ApkSize&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) {
    if (!isDecimal(p)) {
      out.add(kCheckNotANumber,
              [p] { return "the size " + inQuotes(p) + " is no number; it reads as 0"; });
    }
  }
}
void check(const ClassPrefix&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) checkClassPart(p, true, out);
}
void check(const ClassSuffix&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) checkClassPart(p, false, out);
}
void check(const ZipEntry&, const Pieces& parts, Warn& out) { checkZipEntry(parts, out); }
// A string copied from `strings` or a hex dump often keeps the byte before it, a length prefix
// or a control byte; no constant string of a DEX image starts so in practice, and the rule then
// never matches.
void check(const ConstantString&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) {
    // Without the cast a byte of 0x80 or more would be negative where char is signed, and the
    // start of a UTF-8 string would pass for a control byte.
    if (p.empty() || static_cast<unsigned char>(p[0]) >= 0x20) continue;
    out.add(kCheckControlByte, [p] {
      std::string text = "the string \"" + printable(excerpt(p));
      // The suggestion drops exactly one byte; whether the rest then matches is not checked.
      text += "\" starts with a control byte (a length prefix copied with it?); write ";
      text += inQuotes(p.substr(1));
      return text;
    });
  }
}
void check(const ApkVersion&, const Pieces& parts, Warn& out) { checkVersions(parts, out); }
void check(const MinClassSuffix& rule, const Pieces& parts, Warn& out) {
  // Piece 0 is the count, so the suffixes start at 1.
  for (size_t i = 1; i < parts.size(); ++i) checkClassPart(parts[i], false, out);
  // The cast needs a count that is not negative; a text with a count below 1 gives no rule and so
  // does not get here. "2|.A" wants 2 suffixes, lists 1 and is reported.
  if (static_cast<size_t>(rule.minCount) > rule.suffixes.size()) {
    out.add(kCheckMinCountAboveList, [&rule] {
      return "it wants " + std::to_string(rule.minCount) + " suffixes but lists " +
             std::to_string(rule.suffixes.size());
    });
  }
}

void check(const PackageSha256&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) checkSha256(p, out);
}
void check(const DexSha256&, const Pieces& parts, Warn& out) {
  for (const std::string_view p : parts) checkSha256(p, out);
}

void checkFeature(const VirusFeature& feature, Warn& out) {
  // The pieces are views into feature.text and stay good only while the feature does; the warnings
  // copy what they quote into strings of their own.
  Pieces parts;
  forEachFeatureTextPiece(feature.text,
                          [&parts](std::string_view piece) { parts.push_back(piece); });
  if (parts.empty()) {
    out.add(kCheckEmptyText,
            [] { return std::string("the text is empty; the rule never matches"); });
    return;
  }
  // The checks look at the pieces; only MinClassSuffix needs the parsed rule (its count), so
  // the others are visited with the empty rule of their kind instead of splitting the text again.
  const int32_t type = feature.code - kServerCodeBit;
  const std::optional<FeatureRule> rule = type == MinClassSuffix::kType
                                              ? parseServerFeature(feature.code, feature.text)
                                              : emptyFeatureRule(type);
  // std::visit picks the overload by the rule's type, so a kind added to FeatureRule without a
  // check overload does not compile. Without a rule the pieces go unchecked.
  if (rule.has_value()) std::visit([&](const auto& r) { check(r, parts, out); }, *rule);
}

struct KindName {
  int code;
  const char* name;
};
// Searched by code, so the order is free. A code added to the header needs an entry here and in
// kCodeNames, or nameIn gives "" for it.
constexpr KindName kKindNames[] = {
    {kCheckEmptyText, "an empty text"},
    {kCheckEmptyPiece, "an empty piece"},
    {kCheckDescriptorForm, "a class in DEX descriptor form"},
    {kCheckNoClassStartsSo, "a prefix no class name starts with"},
    {kCheckDigestColons, "a digest with colons"},
    {kCheckDigestLength, "a digest that is not 32 hexadecimal digits"},
    {kCheckZipEntryParts, "a ZipEntry not of three parts"},
    {kCheckZipEntryCrc, "a CRC no entry has"},
    {kCheckReversedRange, "a reversed range"},
    {kCheckRangeWithoutHigh, "a range without a high bound"},
    {kCheckNotANumber, "a number that reads as 0"},
    {kCheckMinCountAboveList, "a count above the suffixes listed"},
    {kCheckSha256Length, "a SHA-256 that is not 64 hexadecimal digits"},
    {kCheckControlByte, "a string that starts with a control byte"},
    {kCheckNoFeatures, "a record with no features"},
    {kCheckNoDataVersion, "no data version"},
};

constexpr KindName kCodeNames[] = {
    {kCheckEmptyText, "empty-text"},           {kCheckEmptyPiece, "empty-piece"},
    {kCheckDescriptorForm, "descriptor-form"}, {kCheckNoClassStartsSo, "prefix-never-starts"},
    {kCheckDigestColons, "digest-colons"},     {kCheckDigestLength, "digest-length"},
    {kCheckZipEntryParts, "zip-entry-parts"},  {kCheckZipEntryCrc, "zip-entry-crc"},
    {kCheckReversedRange, "reversed-range"},   {kCheckRangeWithoutHigh, "range-without-high"},
    {kCheckNotANumber, "not-a-number"},        {kCheckMinCountAboveList, "min-count-above-list"},
    {kCheckSha256Length, "sha256-length"},     {kCheckControlByte, "control-byte"},
    {kCheckNoFeatures, "no-features"},         {kCheckNoDataVersion, "no-data-version"},
};

// A linear search; the empty string stands for an unknown code, so callers get a printable result
// and not a null pointer.
const char* nameIn(const KindName* begin, const KindName* end, int code) {
  for (const KindName* k = begin; k != end; ++k) {
    if (k->code == code) return k->name;
  }
  return "";
}

}  // namespace

uint64_t RuleWarnings::total() const {
  uint64_t sum = 0;
  for (const auto& [code, count] : counts) sum += count;
  return sum;
}

void RuleChecker::check(const VirusInfo& info, size_t position) {
  // A delete record may well have no features; checking it would report that as a mistake.
  if (info.action != kActionAddOrReplace) return;
  if (info.features.empty()) {
    // Feature 0 marks the record as a whole, and the empty text leaves the message without a kind
    // in front. The loop below then has nothing to do.
    Warn out(warnings_, shownPerKind_, RuleWarning{position, info.id, 0, 0, {}});
    out.add(kCheckNoFeatures, [] {
      return std::string("the record has no features, and a record matches only by its features");
    });
  }
  for (size_t f = 0; f < info.features.size(); ++f) {
    const VirusFeature& feature = info.features[f];
    // featureKindName gives null for a number that is no kind, and a std::string must not be built
    // from null.
    const char* kind = featureKindName(feature.code - kServerCodeBit);
    Warn out(
        warnings_, shownPerKind_,
        RuleWarning{position, info.id, f + 1, 0, std::string(kind == nullptr ? "" : kind) + ": "});
    checkFeature(feature, out);
  }
}

void RuleChecker::noDataVersion() {
  // The default RuleWarning has record 0, which describeWarning turns into "rule file: ".
  Warn out(warnings_, shownPerKind_, RuleWarning{});
  out.add(kCheckNoDataVersion, [] {
    return std::string(
        "no \"dataVersion\": the database gets data version 0; write \"dataVersion\" with a "
        "number above the database's, such as the day's date (20261222)");
  });
}

RuleWarnings checkRuleFile(const RuleFile& rules, size_t shownPerKind) {
  RuleChecker checker(shownPerKind);
  for (size_t r = 0; r < rules.records.size(); ++r) checker.check(rules.records[r], r + 1);
  return checker.warnings();
}

std::vector<RuleWarning> checkRuleFile(const RuleFile& rules) {
  // With SIZE_MAX as the limit no count passes it, so every warning gets its text.
  return checkRuleFile(rules, SIZE_MAX).shown;
}

const char* warningKindName(int code) {
  return nameIn(std::begin(kKindNames), std::end(kKindNames), code);
}

const char* warningCodeName(int code) {
  return nameIn(std::begin(kCodeNames), std::end(kCodeNames), code);
}

std::string describeWarning(const RuleWarning& w) {
  // Record 0 is tested first, since a warning about the whole file has no id to print.
  if (w.record == 0) return "rule file: " + w.text;
  std::string line = "record " + std::to_string(w.record) + " (id " + std::to_string(w.id) + ")";
  if (w.feature != 0) line += ", feature " + std::to_string(w.feature);
  line += ": ";
  line += w.text;
  return line;
}

}  // namespace kiln
