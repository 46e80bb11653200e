// ScanExplanation: why a scan reported what it did. Filled by Scanner::scanPackage only when the
// caller asks for it; the verdict is chosen the same way either way.
//
// For every matching record it holds the features that decided the match: for each rule of the
// record, the listed value that held and what in the package (or the request) it held against:
// the class name and the DEX image it was defined in, the constant string and its image, the
// entry with its size and CRC-32, the certificate digest and the signature scheme it came from.
// The matches stand in verdict order: the reported record first, then the others in the order
// the choice would have fallen back to them. Plain values; one scan, one thread.
#ifndef AMSCAN_ENGINE_EXPLANATION_H_
#define AMSCAN_ENGINE_EXPLANATION_H_

#include "database/amf_database.h"
#include "engine/feature_kind.h"
#include "engine/rule_match.h"
#include "packets/packets.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

// One rule (feature header) of a matching record.
struct FeatureEvidence {
  size_t slot = 0;  // the feature's position in the record
  int32_t type = 0;
  std::vector<EvidenceHit> hits;  // the first listed value that held; for MinClassSuffix, each
};

struct RecordMatch {
  size_t position = 0;  // the record's position in the database
  int32_t id = 0;
  int32_t category = 0;
  int32_t priority = 0;
  std::vector<FeatureEvidence> features;
};

// What testing the rules of one feature kind cost in one scan: the rules of that kind the scan
// tested (of the index's candidates, in record order, each record's rules until one fails), how
// many held, and the steady-clock time of those tests.
struct KindCost {
  uint64_t tested = 0;
  uint64_t held = 0;
  uint64_t nanoseconds = 0;
};
inline constexpr size_t kFeatureKindCount = kLastFeatureType - kFirstFeatureType + 1;
// Indexed by feature type - kFirstFeatureType.
using KindCosts = std::array<KindCost, kFeatureKindCount>;

struct ScanExplanation {
  // Also evaluate every rule of every record, matching or not, into ruleHolds (for finding rules
  // that never hold). Set by the caller before the scan.
  bool everyRule = false;

  std::vector<RecordMatch> matches;  // verdict order; the first is the reported record
  // ruleHolds[c][j]: whether rule j of record c held; filled only with everyRule.
  std::vector<std::vector<bool>> ruleHolds;
  bool certificateFromPackage = false;  // the digest was computed, not given in the request

  // Also time the test of each rule of every candidate by its kind, into kindCosts, and the
  // reading of the package (opening it, its signature, its DEX images and their lookups in the
  // index) into readingNanoseconds. Set by the caller before the scan; a clock is read twice per
  // rule tested, so a scan that does not ask for it pays nothing.
  bool measureKinds = false;
  KindCosts kindCosts{};
  uint64_t readingNanoseconds = 0;
};

// The evidence of `slot`, which must hold for the package (matchRule true): what the rule's own
// predicate held on. `signature` names
// where a computed certificate digest came from ("v1", "v2", ...), empty when it was given.
FeatureEvidence explainRule(const RuleSlot& slot, size_t position, const ApkKey& request,
                            const ApkFeatures& features, const std::string& signature);

// `matching` (ascending positions) in verdict order: category 3 first, greatest priority first
// and, at equal priority, the later record; then category 2, 7 and the others, each later
// record first. The first is what chooseVerdict reports.
std::vector<size_t> verdictOrder(const std::vector<MalwareRecord>& records,
                                 const std::vector<size_t>& matching);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_EXPLANATION_H_
