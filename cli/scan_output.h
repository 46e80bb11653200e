// What `amscan scan` prints for one package: the text line and the JSON object (schema 2, with
// descriptive field names), and the category names of the text output. Pure functions; any
// thread.
//
// JSON schema 2, one object per line:
//   {"schema": 2, "path": ..., "error": ...}                          a package that was not read
//   {"schema": 2, "path": ..., "warning"?: ..., "request": {...}, "detected": bool,
//    "verdict": {...}, "analysis": {...}, "bundle"?: {...}, "explanation"?: {...}}
//   {"schema": 2, "summary": {...}}                                   last
// request: packageName, versionCode, apkSize, certMd5, apkPath, passThroughText1,
// passThroughText3, passThroughNumber7. verdict: recordId, category, categoryName, name
// (the record's text5), description (text6), label (text8), advice (text10), reportedNumber
// (number4).
#ifndef AMSCAN_CLI_SCAN_OUTPUT_H_
#define AMSCAN_CLI_SCAN_OUTPUT_H_

#include "engine/scanner.h"
#include "packets/packets.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiln {

inline constexpr int kJsonSchema = 2;

// The outcome of one package, or of one bundle with its inner packages.
struct Outcome {
  std::string path;     // as shown: the path, "-", or "bundle!inner.apk"
  std::string error;    // the package could not be scanned
  std::string warning;  // it was scanned with less than it should have had
  AvScanResult result;
  ScanReport report;
  bool detected = false;
  bool complete = false;
  bool isBundle = false;
  std::vector<Outcome> inner;  // a bundle's packages; the fields above are those of the worst
  std::string worstInner;      // the path of the worst inner package
  nlohmann::ordered_json explanation;  // with --explain: the matches; null otherwise
  std::string explanationText;
  // For `rules test`: the positions of the records that matched, and whether each rule of each
  // record held.
  std::vector<size_t> matched;
  std::vector<std::vector<bool>> ruleHolds;
};

// "category 3 (ranked first)": the number and its place in the verdict's choice.
std::string categoryName(int32_t category);

// Whether a result names a record.
bool isDetection(const AvScanResult& result);

nlohmann::ordered_json outcomeToJson(const Outcome& outcome);
std::string outcomeLine(const Outcome& outcome);

// The worst of `inner`: an error first, then a detection of the best-ranked category, then an
// incomplete analysis, then the first. Its index; `inner` must not be empty.
size_t worstOutcome(const std::vector<Outcome>& inner);

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_OUTPUT_H_
