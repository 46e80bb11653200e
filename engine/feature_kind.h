// FeatureKind<Rule>: every question the engine asks of one kind of feature rule, answered in one
// place, one specialisation per kind:
//   kReadsDex    whether its rules test the DEX images (class names or constant strings), so
//                that a package need not be read past its zip directory without them;
//   keyKind      the kind of index key a record may be filed under by this rule (KeyKind::kNever
//                when the rule can never hold, kNone when it gives no key);
//   file         the keys the rule files its record under, handed to a KeySink: every part of
//                the rule a package can be looked up by, so that a record is a candidate only
//                when its whole key matches;
//   holds        whether the rule holds for a package; with `evidence`, what it held on. The
//                verdict and the explanation both come from this one predicate;
//   heldText     what held, in words, for the tool's explanation.
// Which of the index's string lists a kind feeds is declared by the record itself (kFeeds and
// listed() in database/feature_records.h), since decoding alone fills those lists.
//
// Each specialisation is written over the record's text type, std::string for a rule that owns
// its strings and std::string_view for one read in place. The primary template is left undefined
// and every alternative of FeatureRule is checked against FeatureKindAnswers, so a new kind does
// not compile until it answers every question. Pure functions; any thread.
#ifndef AMSCAN_ENGINE_FEATURE_KIND_H_
#define AMSCAN_ENGINE_FEATURE_KIND_H_

#include "base/ascii.h"
#include "database/feature_rule.h"
#include "engine/rule_match.h"
#include "packets/packets.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kiln {

// The kinds of key a record can be filed under. A record goes under the rule whose keys the fewest
// records share; between two shared by as many, under the earlier kind, which picks out fewer
// packages.
enum class KeyKind {
  kPackageDigest,  // the SHA-256 of the package file
  kDexDigest,      // the SHA-256 of a DEX image
  kPackageName,
  kCertificate,
  kZipEntry,
  kConstant,
  kSize,
  kSuffix,
  kPrefix,
  kAnySuffix,  // any class suffix hit at all
  kNone,       // no key of its own: tested in every scan, or narrowing another rule's key
  kNever,      // the rule can never hold
};

// One listed value of a rule that held.
struct EvidenceHit {
  std::string
      listed;         // the value as the rule lists it (a prefix, a digest, "1-9", "name|size|crc")
  std::string found;  // what it held against: a class name, the digest, the version code, ...
  std::string where;  // "classes2.dex", "v1 signature", "request", "archive", ...
  bool operator==(const EvidenceHit&) const = default;
};
using Evidence = std::vector<EvidenceHit>;

// What a rule is tested against.
struct MatchContext {
  const ApkKey& request;
  const ApkFeatures& features;
  // Where a certificate digest the scan computed came from ("v1", "v2", ...); empty when the
  // request gave it. Read for evidence only.
  std::string_view signature = {};
};

// Receives the keys of a rule that files its record. listed(i) names the i-th string of the
// rule's listed(), in the list its kind feeds.
class KeySink {
 public:
  virtual void packageName(std::string_view name) = 0;
  virtual void certificate(std::string_view digest) = 0;
  // A SHA-256 of the package file, or of one of its DEX images, compared ignoring ASCII case.
  virtual void packageDigest(std::string_view digest) = 0;
  virtual void dexDigest(std::string_view digest) = 0;
  virtual void size(int32_t size) = 0;
  // An entry of that name (a C string, not empty) whose uncompressed size is `size` (-1: any) and
  // whose CRC-32 in lower-case hex without leading zeros is `crc` ignoring ASCII case ("*": any).
  virtual void zipEntry(std::string_view name, int32_t size, std::string_view crc) = 0;
  // A version code from `low` to `high`, both included: a narrowing of the record's package name
  // keys, given by a rule of no key of its own.
  virtual void versionRange(int32_t low, int32_t high) = 0;
  virtual void listed(size_t i) = 0;
  virtual void anySuffix() = 0;  // filed to be tested whenever some class suffix was found
  virtual void always() = 0;     // filed to be tested in every scan

 protected:
  ~KeySink() = default;
};

template <class Rule>
struct FeatureKind;  // one specialisation per kind, below

// The helpers the specialisations share (feature_kind.cc).
namespace kind_detail {

// Records `hit` in `evidence` when there is one; gives true, for the rule held. A hit that costs a
// search of the package is made only when there is evidence to record.
bool held(Evidence* evidence, EvidenceHit hit);
// The class of the package that carries `listed` as a prefix (or a suffix), and its image.
EvidenceHit classHit(const MatchContext& c, std::string_view listed, bool suffix);
// Whether `listed` equals, ignoring ASCII case, the request's digest or a signer's; the evidence
// names which and where it signs.
bool certificateHolds(std::string_view listed, const MatchContext& c, Evidence* evidence);
// Whether `listed` equals `computed` ignoring ASCII case; a digest not computed never holds.
bool digestHolds(std::string_view listed, const std::string& computed);
bool zipEntryHolds(std::string_view name, int32_t size, std::string_view crc, const MatchContext& c,
                   Evidence* evidence);
EvidenceHit constantHit(const MatchContext& c, std::string_view text);
// The text of a name the zip reader looks up: a C string.
std::string_view beforeZero(std::string_view text);
bool anyNonEmpty(const auto& texts) {
  for (const auto& t : texts) {
    if (!std::string_view(t).empty()) return true;
  }
  return false;
}
// Files the positions of the non-empty texts: an empty suffix is never a hit.
void fileNonEmpty(const auto& texts, KeySink& sink) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!std::string_view(texts[i]).empty()) sink.listed(i);
  }
}
bool isHit(const std::set<std::string>& hits, const std::string& text);
bool isHit(const std::set<std::string>& hits, std::string_view text);

}  // namespace kind_detail

template <class Text>
struct FeatureKind<PackageNameOf<Text>> {
  using Rule = PackageNameOf<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return r.names.empty() ? KeyKind::kNever : KeyKind::kPackageName;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (const Text& name : r.names) sink.packageName(name);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& name : r.names) {
      if (name == c.request.packageName) {
        return kind_detail::held(evidence, {std::string(name), std::string(name), "request"});
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) { return "package name " + hit.found; }
};

// Digests are compared ignoring ASCII case, against the request's and every signer's.
template <class Text>
struct FeatureKind<CertMd5Of<Text>> {
  using Rule = CertMd5Of<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return r.digests.empty() ? KeyKind::kNever : KeyKind::kCertificate;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (const Text& digest : r.digests) sink.certificate(digest);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& digest : r.digests) {
      if (kind_detail::certificateHolds(digest, c, evidence)) return true;
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return "certificate digest " + hit.found +
           (hit.where == "request" ? " given in the request" : " from the " + hit.where);
  }
};

template <class Text>
struct FeatureKind<ApkSizeOf<Text>> {
  using Rule = ApkSizeOf<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return r.sizes.empty() ? KeyKind::kNever : KeyKind::kSize;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (const int32_t size : r.sizes) sink.size(size);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const int32_t size : r.sizes) {
      if (size == c.request.apkSize) {
        return kind_detail::held(evidence, {std::to_string(size), std::to_string(size), "request"});
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) { return "package size " + hit.found; }
};

template <class Text>
struct FeatureKind<ClassPrefixOf<Text>> {
  using Rule = ClassPrefixOf<Text>;
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const Rule& r) {
    return r.prefixes.empty() ? KeyKind::kNever : KeyKind::kPrefix;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (size_t i = 0; i < r.prefixes.size(); ++i) sink.listed(i);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& prefix : r.prefixes) {
      if (kind_detail::isHit(c.features.prefixHits, prefix)) {
        // Naming the class that carries it walks every class of the package: only when asked.
        return evidence == nullptr ||
               kind_detail::held(evidence, kind_detail::classHit(c, prefix, false));
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return "class " + hit.found + (hit.where.empty() ? "" : " in " + hit.where);
  }
};

// An empty suffix is never a hit.
template <class Text>
struct FeatureKind<ClassSuffixOf<Text>> {
  using Rule = ClassSuffixOf<Text>;
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const Rule& r) {
    return kind_detail::anyNonEmpty(r.suffixes) ? KeyKind::kSuffix : KeyKind::kNever;
  }
  static void file(const Rule& r, KeySink& sink) { kind_detail::fileNonEmpty(r.suffixes, sink); }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& suffix : r.suffixes) {
      if (kind_detail::isHit(c.features.suffixHits, suffix)) {
        return evidence == nullptr ||
               kind_detail::held(evidence, kind_detail::classHit(c, suffix, true));
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return FeatureKind<ClassPrefixOf<Text>>::heldText(hit);
  }
};

// The zip reader looks a name up as a C string; an empty one is left to every scan.
template <class Text>
struct FeatureKind<ZipEntryOf<Text>> {
  using Rule = ZipEntryOf<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return kind_detail::beforeZero(r.entryName).empty() ? KeyKind::kNone : KeyKind::kZipEntry;
  }
  static void file(const Rule& r, KeySink& sink) {
    sink.zipEntry(kind_detail::beforeZero(r.entryName), r.entrySize, r.entryCrc);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    return kind_detail::zipEntryHolds(r.entryName, r.entrySize, r.entryCrc, c, evidence);
  }
  static std::string heldText(const EvidenceHit& hit) { return "entry " + hit.found; }
};

template <class Text>
struct FeatureKind<ConstantStringOf<Text>> {
  using Rule = ConstantStringOf<Text>;
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const Rule& r) {
    return r.strings.empty() ? KeyKind::kNever : KeyKind::kConstant;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (size_t i = 0; i < r.strings.size(); ++i) sink.listed(i);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& text : r.strings) {
      if (kind_detail::isHit(c.features.constantHits, text)) {
        return evidence == nullptr ||
               kind_detail::held(evidence, kind_detail::constantHit(c, text));
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return "string" + (hit.where.empty() ? "" : " in " + hit.where);
  }
};

// Lists of different lengths never hold. A range gives no key alone; beside a package name it
// narrows the name's key to the versions it holds.
template <class Text>
struct FeatureKind<ApkVersionOf<Text>> {
  using Rule = ApkVersionOf<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return r.lows.empty() || r.lows.size() != r.highs.size() ? KeyKind::kNever : KeyKind::kNone;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (size_t k = 0; k < r.lows.size() && k < r.highs.size(); ++k) {
      sink.versionRange(r.lows[k], r.highs[k]);
    }
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    if (r.lows.size() != r.highs.size()) return false;
    const int32_t version = c.request.versionCode;
    for (size_t k = 0; k < r.lows.size(); ++k) {
      if (r.lows[k] <= version && version <= r.highs[k]) {
        return kind_detail::held(evidence,
                                 {std::to_string(r.lows[k]) + "-" + std::to_string(r.highs[k]),
                                  std::to_string(version), "request"});
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) { return "version code " + hit.found; }
};

// A count of at most 0 holds whenever some suffix was found; a higher one needs that many of its
// suffixes among them, a suffix listed twice counting twice. Every suffix found is evidence.
template <class Text>
struct FeatureKind<MinClassSuffixOf<Text>> {
  using Rule = MinClassSuffixOf<Text>;
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const Rule& r) {
    if (r.minCount <= 0) return KeyKind::kAnySuffix;
    return kind_detail::anyNonEmpty(r.suffixes) ? KeyKind::kSuffix : KeyKind::kNever;
  }
  static void file(const Rule& r, KeySink& sink) {
    if (r.minCount <= 0) return sink.anySuffix();
    kind_detail::fileNonEmpty(r.suffixes, sink);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    if (c.features.suffixHits.empty()) return false;
    Evidence found;
    int64_t count = 0;
    for (const Text& suffix : r.suffixes) {
      if (!kind_detail::isHit(c.features.suffixHits, suffix)) continue;
      ++count;
      if (evidence != nullptr) found.push_back(kind_detail::classHit(c, suffix, true));
    }
    if (count < r.minCount) return false;
    if (evidence != nullptr) evidence->insert(evidence->end(), found.begin(), found.end());
    return true;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return FeatureKind<ClassPrefixOf<Text>>::heldText(hit);
  }
};

// The digest is computed only when the database has such rules, and never by the strict reader,
// so that under --strict-formats these rules never hold.
template <class Text>
struct FeatureKind<PackageSha256Of<Text>> {
  using Rule = PackageSha256Of<Text>;
  static constexpr bool kReadsDex = false;
  static KeyKind keyKind(const Rule& r) {
    return r.digests.empty() ? KeyKind::kNever : KeyKind::kPackageDigest;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (const Text& digest : r.digests) sink.packageDigest(digest);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& digest : r.digests) {
      if (kind_detail::digestHolds(digest, c.features.packageSha256)) {
        return kind_detail::held(evidence,
                                 {std::string(digest), c.features.packageSha256, "package"});
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) { return "package SHA-256 " + hit.found; }
};

// Any loaded image may carry the digest; the first one, in load order, is the evidence.
template <class Text>
struct FeatureKind<DexSha256Of<Text>> {
  using Rule = DexSha256Of<Text>;
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const Rule& r) {
    return r.digests.empty() ? KeyKind::kNever : KeyKind::kDexDigest;
  }
  static void file(const Rule& r, KeySink& sink) {
    for (const Text& digest : r.digests) sink.dexDigest(digest);
  }
  static bool holds(const Rule& r, const MatchContext& c, Evidence* evidence) {
    for (const Text& digest : r.digests) {
      for (const ApkFeatures::ImageDigest& image : c.features.dexSha256) {
        if (kind_detail::digestHolds(digest, image.sha256)) {
          return kind_detail::held(evidence, {std::string(digest), image.sha256, image.image});
        }
      }
    }
    return false;
  }
  static std::string heldText(const EvidenceHit& hit) {
    return "SHA-256 " + hit.found + " of " + hit.where;
  }
};

// What a kind must answer, over both text types.
template <class Rule>
concept FeatureKindAnswers = requires(const Rule& rule, const MatchContext& context,
                                      Evidence* evidence, const EvidenceHit& hit, KeySink& sink) {
  { FeatureKind<Rule>::kReadsDex } -> std::convertible_to<bool>;
  { FeatureKind<Rule>::keyKind(rule) } -> std::same_as<KeyKind>;
  { FeatureKind<Rule>::file(rule, sink) } -> std::same_as<void>;
  { FeatureKind<Rule>::holds(rule, context, evidence) } -> std::same_as<bool>;
  { FeatureKind<Rule>::heldText(hit) } -> std::same_as<std::string>;
};

template <class Variant>
struct EveryKindAnswers;
template <class... Rules>
struct EveryKindAnswers<std::variant<Rules...>> {
  static constexpr bool value = (FeatureKindAnswers<Rules> && ...);
};
static_assert(EveryKindAnswers<FeatureRule>::value);
static_assert(EveryKindAnswers<FeatureRuleView>::value);

// The answers for a rule of any kind.
template <class Variant>
bool readsDex(const Variant& rule) {
  return std::visit([](const auto& r) { return FeatureKind<std::decay_t<decltype(r)>>::kReadsDex; },
                    rule);
}
// Whether a feature of `type` tests the DEX images; false for a type that is no kind.
bool typeReadsDex(int32_t type);

template <class Variant>
KeyKind keyKindOf(const Variant& rule) {
  return std::visit(
      [](const auto& r) { return FeatureKind<std::decay_t<decltype(r)>>::keyKind(r); }, rule);
}

template <class Variant>
void fileKeys(const Variant& rule, KeySink& sink) {
  std::visit([&](const auto& r) { FeatureKind<std::decay_t<decltype(r)>>::file(r, sink); }, rule);
}

template <class Variant>
bool ruleHolds(const Variant& rule, const MatchContext& context, Evidence* evidence = nullptr) {
  return std::visit(
      [&](const auto& r) {
        return FeatureKind<std::decay_t<decltype(r)>>::holds(r, context, evidence);
      },
      rule);
}

// "class com.a.B in classes2.dex", "certificate digest ... from the v1 signature": what held, for a
// feature of `type`; the found text alone for a type that is no kind.
std::string heldText(int32_t type, const EvidenceHit& hit);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_FEATURE_KIND_H_
