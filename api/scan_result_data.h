// The contents of amscan::ScanResult, kept out of the public header so that the result can grow
// without changing its size. Library-internal.
#ifndef AMSCAN_API_SCAN_RESULT_DATA_H_
#define AMSCAN_API_SCAN_RESULT_DATA_H_

#include "amscan/scan_result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace amscan {

struct ScanResult::Data {
  bool detected = false;
  int32_t recordId = 0;
  int32_t category = 0;
  std::string name;
  std::string description;
  std::string label;
  std::string advice;
  int32_t reportedNumber = 0;
  std::string packageName;
  int32_t versionCode = 0;
  int64_t packageSize = 0;
  std::string certificateMd5;
  int32_t analysisStatus = kAnalysisComplete;
  std::string analysisReason;
  std::vector<AnalysisNote> analysisNotes;
  std::vector<Signer> signers;
  std::vector<MatchedRecord> explanation;
};

}  // namespace amscan

#endif  // AMSCAN_API_SCAN_RESULT_DATA_H_
