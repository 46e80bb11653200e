// One rule of the index against one scanned package.
//
// RuleSlot is a decoded feature header of a record (its type as stored and the rule, absent when
// the type is no feature kind or the blob did not decode); RecordRules is a record's slots in
// feature order, a conjunction. ApkFeatures holds what one scan learnt about the package: the
// opened ApkFile (null when it could not be opened) and which of the index's class prefixes,
// class suffixes and constant strings the package holds. An ApkFeatures belongs to one scan and
// one thread; matchRule only reads its arguments.
#ifndef AMSCAN_ENGINE_RULE_MATCH_H_
#define AMSCAN_ENGINE_RULE_MATCH_H_

#include "apk/apk_file.h"
#include "base/deadline.h"
#include "database/feature_rule.h"
#include "database/record_table.h"
#include "packets/packets.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiln {

struct RuleSlot {
  int32_t type = 0;
  std::optional<FeatureRule> rule;
};

using RecordRules = std::vector<RuleSlot>;

struct ApkFeatures {
  std::unique_ptr<ApkFile> apk;
  // When the scan computed the certificate digest: every certificate that signs the package (the
  // request's certMd5 among them). Empty when the request gave its own digest.
  std::vector<std::string> signerDigests;
  std::set<std::string> prefixHits;
  std::set<std::string> suffixHits;
  std::set<std::string> constantHits;
  // The SHA-256 of the package and of each loaded DEX image, lower-case hex: computed only when
  // the database has rules on them (RuleIndex::digestsPackage, digestsDex), else empty.
  std::string packageSha256;
  struct ImageDigest {
    std::string image;  // "classes.dex", ...
    std::string sha256;
  };
  std::vector<ImageDigest> dexSha256;
  // The moment past which the scan gives up (the package's ApkOptions::deadline): the long loops
  // over its names stop there, and the scan then reports no verdict.
  Deadline deadline;
};

// Whether `slot` holds for the package: PackageName, CertMd5 (ignoring ASCII case; the request's
// digest or any of features.signerDigests), ApkSize and ApkVersion against the request;
// ClassPrefix, ClassSuffix, ConstantString and MinClassSuffix against the hit sets; ZipEntry
// against features.apk. An absent rule, a type that is no feature kind, or a rule of another
// kind than its type never holds.
bool matchRule(const RuleSlot& slot, const ApkKey& request, const ApkFeatures& features);

// Whether a record with these slots matches: at least one slot, and every slot holds (tested in
// order, stopping at the first that does not).
bool matchRecord(const RecordRules& slots, const ApkKey& request, const ApkFeatures& features);

// The rules of the record at `position` of `records`, decoded from its blobs into `rules`. A
// header that does not decode, or names no feature kind, keeps an empty rule and so never
// matches. std::bad_alloc goes through.
void rulesOf(const RecordTable& records, size_t position, RecordRules& rules);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_RULE_MATCH_H_
