// The --explain part of `amscan scan` and `amscan rules test`: a ScanExplanation as text lines
// and as the "explanation" object of the JSON output. Pure functions; any thread.
//
//   "explanation": {"reported": 1001 | null, "rule": "why that record",
//                   "matches": [{"recordId", "position", "category", "categoryName",
//                                "priority", "name", "reported",
//                                "features": [{"kind", "feature", "held":
//                                              [{"listed", "found", "in"}]}]}],
//                   "signer": {"scheme", "targetSdk", "minSdk", "maxSdk"}}
//   ("signer" only when the certificate was computed; minSdk and maxSdk null for v1 and v2)
#ifndef AMSCAN_CLI_EXPLAIN_H_
#define AMSCAN_CLI_EXPLAIN_H_

#include "database/amf_database.h"
#include "engine/explanation.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiln {

// Why the first match was reported: the category's rank and, among records of its category, the
// priority or the later position. "no record matched" when there is none.
std::string verdictRule(const ScanExplanation& explanation);

nlohmann::ordered_json explanationToJson(const ScanExplanation& explanation,
                                         const std::vector<MalwareRecord>& records);

// "v3 signer, taken for SDK 35 (it serves SDK 28 and up)".
std::string signerChoiceText(const ScanExplanation::SignerChoice& choice);
nlohmann::ordered_json signerChoiceToJson(const ScanExplanation::SignerChoice& choice);

// Indented lines, each ending in a newline, to follow the package's result line.
std::string explanationText(const ScanExplanation& explanation,
                            const std::vector<MalwareRecord>& records);

}  // namespace kiln

#endif  // AMSCAN_CLI_EXPLAIN_H_
