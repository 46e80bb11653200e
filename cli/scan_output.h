// What `amscan scan` keeps of one package until it is printed (output_format.h prints it in the
// format chosen), the category names every format shows, and the choice of a bundle's worst
// package. Pure functions; any thread.
#ifndef AMSCAN_CLI_SCAN_OUTPUT_H_
#define AMSCAN_CLI_SCAN_OUTPUT_H_

#include "engine/explanation.h"
#include "engine/scanner.h"
#include "packets/packets.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiln {

// The analysis of a package scanned by `amscan serve` (scan --server): what the service sends in
// place of the ScanReport, which it does not.
struct ServedAnalysis {
  std::string reason;              // why the analysis is incomplete; empty when complete
  nlohmann::ordered_json details;  // the service's "analysis" object, printed as it came
};

// Why a package could not be scanned, for programs: the "code" of the JSON error object
// (scanErrorCodeName), while Outcome::error is the text for people.
enum class ScanErrorCode {
  kNone,                    // no error, or one set without a code: "scan-failed"
  kCannotOpen,              // the file cannot be opened (the system's reason)
  kNotRegularFile,          // a FIFO, a device, a directory, a socket
  kChangedSinceWalk,        // the walk saw a regular file; the path now names something else
  kNotApk,                  // not a zip archive that can be read
  kStreamUnreadable,        // the standard input or a pipe could not be read to its end
  kBundleUnreadable,        // a split bundle whose inner packages cannot be listed
  kInnerPackageUnreadable,  // an inner package of a bundle cannot be extracted
  kBundleTotalLimit,        // a bundle's inner packages above the total reading limit
  kService,                 // the `amscan serve` scanning it did not answer with a result
};

// "cannot-open", "not-a-regular-file", ...: stable names; kNone gives "scan-failed".
const char* scanErrorCodeName(ScanErrorCode code);

// The outcome of one package, or of one bundle with its inner packages.
struct Outcome {
  std::string path;     // as shown: the path, "-", or "bundle!inner.apk"
  std::string error;    // the package could not be scanned
  ScanErrorCode errorCode = ScanErrorCode::kNone;  // why, when `error` is set
  std::string warning;  // it was scanned with less than it should have had
  AvScanResult result;
  ScanReport report;
  bool detected = false;
  bool complete = false;
  bool isBundle = false;
  std::vector<Outcome> inner;  // a bundle's packages; the fields above are those of the worst
  std::string worstInner;      // the path of the worst inner package
  // With --explain: the matches and what decided them (its ruleHolds moved to the field below).
  std::optional<ScanExplanation> explanation;
  // For `rules test`: the positions of the records that matched, and whether each rule of each
  // record held.
  std::vector<size_t> matched;
  std::vector<std::vector<bool>> ruleHolds;
  // For `rules coverage`: what testing the rules of each kind cost (kindCosts[type -
  // kFirstFeatureType]; empty unless measured), and the reading of the package.
  std::vector<KindCost> kindCosts;
  uint64_t readingNanoseconds = 0;
  // Scanned by a service: its analysis, which the formats show instead of `report`'s.
  std::optional<ServedAnalysis> served;
};

// The packages of `outcomes` as scanned: each bundle's inner packages in place of the bundle,
// every other outcome as it is. Views into `outcomes`, valid while it is unchanged.
std::vector<const Outcome*> scannedPackages(const std::vector<Outcome>& outcomes);

// "category 3 (ranked first)": the number and its place in the verdict's choice.
std::string categoryName(int32_t category);

// Whether a result names a record.
bool isDetection(const AvScanResult& result);

// The worst of `inner`: an error first, then a detection of the best-ranked category, then an
// incomplete analysis, then the first. Its index; `inner` must not be empty.
size_t worstOutcome(const std::vector<Outcome>& inner);

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_OUTPUT_H_
