/*
 * Holds the parts of the rule predicates that do not depend on a rule's text type, and the answers
 * looked up by a feature's type number. A predicate first decides whether a listed value holds;
 * only when the caller passes evidence does it search the package for what to name, so a plain
 * scan skips that cost. Nothing here keeps state between calls.
 */
#include "engine/feature_kind.h"

#include "apk/apk_file.h"

#include <array>
#include <optional>
#include <utility>

namespace kiln {
namespace kind_detail {

// The constant true lets a predicate record its hit and return in one statement.
bool held(Evidence* evidence, EvidenceHit hit) {
  if (evidence != nullptr) evidence->push_back(std::move(hit));
  return true;
}

bool isHit(const std::set<std::string>& hits, const std::string& text) {
  return !hits.empty() && hits.count(text) != 0;
}

// The set is searched by std::string, so a view has to be copied; the test for an empty set avoids
// that copy.
bool isHit(const std::set<std::string>& hits, std::string_view text) {
  return !hits.empty() && hits.count(std::string(text)) != 0;
}

// Without a zero byte, find gives npos and substr keeps the whole text.
std::string_view beforeZero(std::string_view text) { return text.substr(0, text.find('\0')); }

EvidenceHit classHit(const MatchContext& c, std::string_view listed, bool suffix) {
  EvidenceHit hit{std::string(listed), "", ""};
  if (c.features.apk == nullptr) return hit;
  c.features.apk->findClass(
      [&](std::string_view name) {
        // The size test must come first: for a 3-byte name and a 5-byte suffix the subtraction
        // would wrap and substr would throw. A prefix needs no such test, since substr stops at
        // the name's end.
        return suffix ? name.size() >= listed.size() &&
                            name.substr(name.size() - listed.size()) == listed
                      : name.substr(0, listed.size()) == listed;
      },
      hit.where, hit.found);
  return hit;
}

// The request's digest is the one the platform takes; a signer's is found among all of them, as
// the signer that carries it is named.
bool certificateHolds(std::string_view listed, const MatchContext& c, Evidence* evidence) {
  if (equalsIgnoringAsciiCase(listed, c.request.certMd5)) {
    const std::string where =
        c.signature.empty() ? "request" : std::string(c.signature) + " signature";
    return held(evidence, {std::string(listed), c.request.certMd5, where});
  }
  for (const std::string& signer : c.features.signerDigests) {
    if (!equalsIgnoringAsciiCase(listed, signer)) continue;
    if (evidence == nullptr) return true;
    std::string where = "signature";
    // The report only supplies the scheme's name; if no signer in it has this digest, the evidence
    // keeps the plain "signature".
    if (c.features.apk != nullptr) {
      for (const SignerIdentityReport& s : c.features.apk->report().signers) {
        if (s.md5 != signer) continue;
        where = std::string(signatureSchemeName(s.scheme)) +
                (s.pastSigner ? " past signer" : " signature");
        break;
      }
    }
    return held(evidence, {std::string(listed), signer, where});
  }
  return false;
}

bool digestHolds(std::string_view listed, const std::string& computed) {
  // Without the test for empty, an empty listed digest would equal one that was never computed.
  return !computed.empty() && equalsIgnoringAsciiCase(listed, computed);
}

bool zipEntryHolds(std::string_view name, int32_t size, std::string_view crc, const MatchContext& c,
                   Evidence* evidence) {
  if (c.features.apk == nullptr || !c.features.apk->matchesZipEntry(name, size, crc)) return false;
  if (evidence == nullptr) return true;
  // Puts the rule back into its listed form, such as "assets/x.bin|3|*", where any size is written
  // as "*".
  const std::string listed =
      std::string(name) + "|" +
      (size == ZipEntry::kAnySize ? std::string("*") : std::to_string(size)) + "|" +
      std::string(crc);
  EvidenceHit hit{listed, std::string(name), "archive"};
  const ZipReader& zip = c.features.apk->zip();
  uint32_t entrySize = 0;
  uint32_t entryCrc = 0;
  // The match is already decided; if the entry's details cannot be read, the hit just names the
  // entry.
  if (zip.getEntryInfo(zip.findEntry(name), nullptr, &entrySize, nullptr, nullptr, &entryCrc)) {
    hit.found += ", size " + std::to_string(entrySize) + ", CRC-32 " + crcText(entryCrc);
  }
  return held(evidence, std::move(hit));
}

EvidenceHit constantHit(const MatchContext& c, std::string_view text) {
  const std::string* image =
      c.features.apk == nullptr ? nullptr : c.features.apk->imageHoldingString(text);
  return {std::string(text), std::string(text), image == nullptr ? "" : *image};
}

}  // namespace kind_detail

namespace {

// One flag for each alternative of FeatureRule, in the variant's order. The lookup by type below
// therefore needs the alternatives to stand in type order from kFirstFeatureType.
template <size_t... I>
constexpr std::array<bool, sizeof...(I)> kindsReadingDex(std::index_sequence<I...>) {
  return {FeatureKind<std::variant_alternative_t<I, FeatureRule>>::kReadsDex...};
}
constexpr auto kReadsDex =
    kindsReadingDex(std::make_index_sequence<std::variant_size_v<FeatureRule>>{});

}  // namespace

bool typeReadsDex(int32_t type) {
  // The type is checked first because it becomes an array index.
  return isFeatureType(type) && kReadsDex[static_cast<size_t>(type - kFirstFeatureType)];
}

std::string heldText(int32_t type, const EvidenceHit& hit) {
  // The empty rule serves only to pick the specialisation by its C++ type; its contents are not
  // read.
  const std::optional<FeatureRule> empty = emptyFeatureRule(type);
  if (!empty.has_value()) return hit.found;
  return std::visit(
      [&](const auto& r) { return FeatureKind<std::decay_t<decltype(r)>>::heldText(hit); }, *empty);
}

}  // namespace kiln
