// What one scan could read of its package, and the summary of it that travels in the verdict: the
// kAnalysis* mask of AvScanResult::analysisStatus and a short reason for people. Pure functions
// over plain values; any thread.
#ifndef AMSCAN_ENGINE_ANALYSIS_STATUS_H_
#define AMSCAN_ENGINE_ANALYSIS_STATUS_H_

#include "apk/apk_file.h"
#include "packets/packets.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiln {

// What a scan could read of its package, so that "no rule matched" can be told from "not read".
struct ScanReport {
  bool packageOpened = false;
  bool outOfMemory = false;       // the scan itself ran out of memory and was cut short
  bool timeLimitReached = false;  // the package's deadline passed before the scan was done
  ApkAnalysisReport package;      // what the package reader saw; default when never opened
};

// Longest analysisReason a scan writes; a longer one is cut and ends in "...".
inline constexpr size_t kMaxAnalysisReasonBytes = 512;

// kAnalysisComplete (0) when the package was opened and read in full; otherwise the bits of
// what was missed.
int32_t analysisStatus(const ScanReport& report);

// Why the analysis is incomplete, as one line ("classes2.dex skipped: ...; signature: ..."),
// at most kMaxAnalysisReasonBytes; empty when analysisStatus is kAnalysisComplete.
std::string analysisReason(const ScanReport& report);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_ANALYSIS_STATUS_H_
