#include "cli/rule_check.h"

#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <system_error>

namespace kiln {
namespace {

constexpr size_t kMd5HexDigits = 32;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool allHex(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isHex); }
bool isDecimal(std::string_view s) {
  const size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return s.size() > start && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a decimal text; false when it does not fit 64 bits.
bool valueOf(std::string_view s, long long& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return error == std::errc() && end == s.data() + s.size();
}

// Dotted class names, as the DEX reader gives them, hold no '/' or ';'.
std::string dotted(std::string_view descriptor) {
  std::string name(descriptor);
  if (name.size() >= 2 && name.front() == 'L') name.erase(0, 1);
  if (!name.empty() && name.back() == ';') name.pop_back();
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

using Warn = std::vector<std::pair<int, std::string>>;

void checkClassPart(const std::string& part, bool prefix, Warn& out) {
  if (part.empty()) {
    out.push_back({kCheckEmptyPiece, prefix ? "an empty prefix matches every class; give the "
                                              "package part of the names"
                                            : "an empty suffix never matches"});
  } else if (part.find('/') != std::string::npos || part.find(';') != std::string::npos) {
    out.push_back({kCheckDescriptorForm, "\"" + part +
                                             "\" is in DEX descriptor form; class names are "
                                             "matched dotted: write \"" +
                                             dotted(part) + "\""});
  } else if (prefix && (part[0] == '.' || part[0] == '[' || part.find("..") != std::string::npos)) {
    out.push_back(
        {kCheckNoClassStartsSo, "no class name can start with \"" + part +
                                    "\" (names do not start with '.' or '[' and hold no \"..\")"});
  }
}

void checkDigest(const std::string& digest, Warn& out) {
  if (digest.find(':') != std::string::npos) {
    std::string plain = digest;
    plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
    out.push_back({kCheckDigestColons, "the digest \"" + digest +
                                           "\" has colons (keytool's form); write the 32 digits "
                                           "alone: \"" +
                                           plain + "\""});
  } else if (digest.size() != kMd5HexDigits || !allHex(digest)) {
    out.push_back({kCheckDigestLength, "the digest \"" + digest +
                                           "\" is not 32 hexadecimal digits (an MD5 of the "
                                           "certificate; a SHA-1 or SHA-256 never matches)"});
  }
}

void checkZipEntry(const std::vector<std::string>& parts, Warn& out) {
  if (parts.size() != 3) {
    out.push_back({kCheckZipEntryParts,
                   "a ZipEntry needs three parts, \"name|size|crc\" (\"*\" for any size or "
                   "CRC); as written it never matches"});
    return;
  }
  if (parts[1] != "*" && !isDecimal(parts[1])) {
    out.push_back({kCheckNotANumber, "the size \"" + parts[1] + "\" is no number; it reads as 0"});
  }
  const std::string& crc = parts[2];
  if (crc == "*") return;
  if (!allHex(crc) || crc.size() > 8) {
    out.push_back({kCheckZipEntryCrc,
                   "the CRC \"" + crc + "\" is not up to 8 hexadecimal digits (or \"*\")"});
  } else if (crc.size() > 1 && crc[0] == '0') {
    out.push_back({kCheckZipEntryCrc, "the CRC \"" + crc +
                                          "\" has leading zeros; entry CRCs are compared "
                                          "without them"});
  }
}

void checkVersions(const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& piece : parts) {
    const size_t dash = piece.find('-', 1);  // a first '-' may be a sign
    if (dash == std::string::npos) {
      out.push_back(
          {kCheckRangeWithoutHigh, "the range \"" + piece + "\" has no '-': its high bound is 0"});
      continue;
    }
    const std::string low = piece.substr(0, dash);
    const std::string high = piece.substr(dash + 1);
    long long lowValue = 0;
    long long highValue = 0;
    if (!isDecimal(low) || !isDecimal(high)) {
      out.push_back({kCheckNotANumber, "the range \"" + piece + "\" is not \"low-high\""});
    } else if (valueOf(low, lowValue) && valueOf(high, highValue) && lowValue > highValue) {
      out.push_back({kCheckReversedRange,
                     "the range \"" + piece + "\" is reversed: no version code lies in it"});
    }
  }
}

// One check per kind; the parts are the text's pieces, which the parsed rule no longer shows.
void check(const PackageName&, const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& p : parts) {
    if (p.empty()) out.push_back({kCheckEmptyPiece, "an empty package name"});
  }
}
void check(const CertMd5&, const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& p : parts) checkDigest(p, out);
}
void check(const ApkSize&, const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& p : parts) {
    if (!isDecimal(p)) {
      out.push_back({kCheckNotANumber, "the size \"" + p + "\" is no number; it reads as 0"});
    }
  }
}
void check(const ClassPrefix&, const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& p : parts) checkClassPart(p, true, out);
}
void check(const ClassSuffix&, const std::vector<std::string>& parts, Warn& out) {
  for (const std::string& p : parts) checkClassPart(p, false, out);
}
void check(const ZipEntry&, const std::vector<std::string>& parts, Warn& out) {
  checkZipEntry(parts, out);
}
void check(const ConstantString&, const std::vector<std::string>&, Warn&) {}
void check(const ApkVersion&, const std::vector<std::string>& parts, Warn& out) {
  checkVersions(parts, out);
}
void check(const MinClassSuffix& rule, const std::vector<std::string>& parts, Warn& out) {
  for (size_t i = 1; i < parts.size(); ++i) checkClassPart(parts[i], false, out);
  if (static_cast<size_t>(rule.minCount) > rule.suffixes.size()) {
    out.push_back({kCheckMinCountAboveList, "it wants " + std::to_string(rule.minCount) +
                                                " suffixes but lists " +
                                                std::to_string(rule.suffixes.size())});
  }
}

Warn checkFeature(const VirusFeature& feature) {
  Warn out;
  const std::vector<std::string> parts = splitFeatureText(feature.text);
  if (parts.empty()) {
    out.push_back({kCheckEmptyText, "the text is empty; the rule never matches"});
    return out;
  }
  const std::optional<FeatureRule> rule = parseServerFeature(feature.code, feature.text);
  if (rule.has_value()) std::visit([&](const auto& r) { check(r, parts, out); }, *rule);
  return out;
}

}  // namespace

std::vector<RuleWarning> checkRuleFile(const RuleFile& rules) {
  std::vector<RuleWarning> warnings;
  for (size_t r = 0; r < rules.records.size(); ++r) {
    const VirusInfo& info = rules.records[r];
    if (info.action != kActionAddOrReplace) continue;
    for (size_t f = 0; f < info.features.size(); ++f) {
      const VirusFeature& feature = info.features[f];
      const int32_t type = feature.code - kServerCodeBit;
      for (auto& [code, text] : checkFeature(feature)) {
        const char* kind = featureKindName(type);
        warnings.push_back(RuleWarning{r + 1, info.id, f + 1, code,
                                       std::string(kind == nullptr ? "" : kind) + ": " + text});
      }
    }
  }
  return warnings;
}

std::string describeWarning(const RuleWarning& w) {
  return "record " + std::to_string(w.record) + " (id " + std::to_string(w.id) + "), feature " +
         std::to_string(w.feature) + ": " + w.text;
}

}  // namespace kiln
