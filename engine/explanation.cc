/*
 * Turns a rule that held into readable evidence, and puts matching records in the order of the
 * verdict. explainRule bundles the scan's inputs in a Context and lets std::visit pick the explain
 * overload for the rule's type, which appends hits to the evidence. The overloads read the request
 * and the hit sets already collected in the features, and go back to the archive only for details
 * such as the class name or the DEX image. verdictOrder is independent of this and works on record
 * positions alone.
 */
#include "engine/explanation.h"

#include "apk/apk_file.h"
#include "engine/verdict.h"

#include <algorithm>
#include <string_view>

namespace kiln {
namespace {

// Changes only 'A' to 'Z', whatever the locale; bytes from 0x80 up pass through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters of b as a
  // has, and would run past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Holds references only, so it must not outlive the arguments of explainRule.
struct Context {
  const ApkKey& request;
  const ApkFeatures& features;
  const std::string& signature;
};

// The class that carries `listed` as a prefix or a suffix, and where it is defined.
EvidenceHit classHit(const Context& c, const std::string& listed, bool suffix) {
  EvidenceHit hit{listed, "", ""};
  if (c.features.apk == nullptr) return hit;
  // The outputs are passed as where, then found, the reverse of their order in EvidenceHit. Both
  // are strings, so a swap would still compile.
  c.features.apk->findClass(
      [&](std::string_view name) {
        // Without the size test, a 3-byte name against a 7-byte suffix would make 3 - 7 wrap to a
        // huge offset, and substr would throw. The prefix branch needs no such test, because
        // substr only shortens its count and a shorter name then compares unequal.
        return suffix ? name.size() >= listed.size() &&
                            name.substr(name.size() - listed.size()) == listed
                      : name.substr(0, listed.size()) == listed;
      },
      hit.where, hit.found);
  return hit;
}

void explain(const PackageName& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (const std::string& name : rule.names) {
    // Returning the void push_back ends the search, so only the first listed value that held is
    // reported.
    if (name == c.request.packageName) return out.push_back({name, name, "request"});
  }
}

void explain(const CertMd5& rule, const Context& c, std::vector<EvidenceHit>& out) {
  // An empty signature means the digest was given in the request; otherwise "v1" becomes "v1
  // signature".
  const std::string where = c.signature.empty() ? "request" : c.signature + " signature";
  for (const std::string& digest : rule.digests) {
    if (sameIgnoringCase(digest, c.request.certMd5)) {
      return out.push_back({digest, c.request.certMd5, where});
    }
  }
}

void explain(const ApkSize& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (int32_t size : rule.sizes) {
    if (size == c.request.apkSize) {
      return out.push_back({std::to_string(size), std::to_string(size), "request"});
    }
  }
}

void explain(const ClassPrefix& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (const std::string& prefix : rule.prefixes) {
    // The set tells whether the prefix held, so the class search runs just for the one prefix that
    // is reported.
    if (c.features.prefixHits.count(prefix) != 0) return out.push_back(classHit(c, prefix, false));
  }
}

void explain(const ClassSuffix& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (const std::string& suffix : rule.suffixes) {
    if (c.features.suffixHits.count(suffix) != 0) return out.push_back(classHit(c, suffix, true));
  }
}

void explain(const ZipEntry& rule, const Context& c, std::vector<EvidenceHit>& out) {
  // Puts the rule back into its listed form, for example "assets/x.bin|3|*", where the CRC part is
  // the rule's own text.
  const std::string listed =
      rule.entryName + "|" +
      (rule.entrySize == ZipEntry::kAnySize ? std::string("*") : std::to_string(rule.entrySize)) +
      "|" + rule.entryCrc;
  EvidenceHit hit{listed, rule.entryName, "archive"};
  if (c.features.apk != nullptr) {
    const ZipReader& zip = c.features.apk->zip();
    uint32_t size = 0;
    uint32_t crc = 0;
    // If the entry's details cannot be read, the hit is still reported, with the name alone as
    // what was found.
    if (zip.getEntryInfo(zip.findEntry(rule.entryName), nullptr, &size, nullptr, nullptr, &crc)) {
      hit.found += ", size " + std::to_string(size) + ", CRC-32 " + crcText(crc);
    }
  }
  out.push_back(std::move(hit));
}

void explain(const ConstantString& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (const std::string& text : rule.strings) {
    if (c.features.constantHits.count(text) == 0) continue;
    const std::string* image =
        c.features.apk == nullptr ? nullptr : c.features.apk->imageHoldingString(text);
    return out.push_back({text, text, image == nullptr ? "" : *image});
  }
}

void explain(const ApkVersion& rule, const Context& c, std::vector<EvidenceHit>& out) {
  const int32_t version = c.request.versionCode;
  // Stops at the shorter list, so a low bound without its high bound is not read. Both ends are
  // inclusive: for 1-3 and 5-9, version 7 fails the first range and reports "5-9".
  for (size_t k = 0; k < rule.lows.size() && k < rule.highs.size(); ++k) {
    if (rule.lows[k] <= version && version <= rule.highs[k]) {
      return out.push_back({std::to_string(rule.lows[k]) + "-" + std::to_string(rule.highs[k]),
                            std::to_string(version), "request"});
    }
  }
}

// Every listed suffix found counts, so each is shown.
void explain(const MinClassSuffix& rule, const Context& c, std::vector<EvidenceHit>& out) {
  for (const std::string& suffix : rule.suffixes) {
    if (c.features.suffixHits.count(suffix) != 0) out.push_back(classHit(c, suffix, true));
  }
}

}  // namespace

FeatureEvidence explainRule(const RuleSlot& slot, size_t position, const ApkKey& request,
                            const ApkFeatures& features, const std::string& signature) {
  FeatureEvidence evidence;
  evidence.slot = position;
  evidence.type = slot.type;
  // A slot without a rule gives evidence with its position and type but no hits; the optional must
  // not be dereferenced when empty.
  if (!slot.rule.has_value()) return evidence;
  const Context context{request, features, signature};
  // Each type the rule variant can hold needs an explain overload, or this call does not compile.
  std::visit([&](const auto& rule) { explain(rule, context, evidence.hits); }, *slot.rule);
  return evidence;
}

std::vector<size_t> verdictOrder(const std::vector<MalwareRecord>& records,
                                 const std::vector<size_t>& matching) {
  std::vector<size_t> order;
  for (size_t position : matching) {
    // Positions past the end are dropped here because the comparison below indexes records
    // unchecked.
    if (position < records.size()) order.push_back(position);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const MalwareRecord& x = records[a];
    const MalwareRecord& y = records[b];
    if (categoryRank(x.category) != categoryRank(y.category)) {
      return categoryRank(x.category) < categoryRank(y.category);
    }
    // Priority counts in the preferred category alone; elsewhere the later record goes first
    // whatever its priority.
    if (x.category == kPreferredCategory && x.priority != y.priority) {
      return x.priority > y.priority;
    }
    // Must stay a strict comparison: with >=, a repeated position would compare below itself and
    // break the sort's requirements.
    return a > b;
  });
  return order;
}

}  // namespace kiln
