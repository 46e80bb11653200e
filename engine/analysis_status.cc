/*
 * Turns a scan's report into a bit mask and a one-line text saying what was not read. The two
 * functions read the same report separately, so a condition added to one needs its counterpart in
 * the other, or the mask and the text disagree. The text is gathered part by part through addPart
 * and leaves through bounded.
 */
#include "engine/analysis_status.h"

#include <algorithm>

namespace kiln {
namespace {

// Class definitions left out count as a skip even when every image was read. An empty image list
// yields false here, which is why analysisStatus tests separately whether the DEX step ran.
bool anyDexSkipped(const ApkAnalysisReport& package) {
  return package.droppedClassDefinitions != 0 ||
         std::any_of(package.dexImages.begin(), package.dexImages.end(),
                     [](const DexImageReport& image) { return !image.read; });
}

void addPart(std::string& reason, const std::string& part) {
  if (!reason.empty()) reason += "; ";
  reason += part;
}

// Entry names come from the archive: a reason is cut before it grows past the bound, and what
// was cut is marked.
std::string bounded(std::string reason) {
  // With the bound at 512, a text of 512 bytes stays whole, while one of 513 keeps its first 509
  // and gains the three dots.
  if (reason.size() <= kMaxAnalysisReasonBytes) return reason;
  reason.resize(kMaxAnalysisReasonBytes - 3);
  reason += "...";
  return reason;
}

}  // namespace

int32_t analysisStatus(const ScanReport& report) {
  const ApkAnalysisReport& package = report.package;
  int32_t status = kAnalysisComplete;
  if (!report.packageOpened) status |= kAnalysisPackageUnreadable;
  const bool dexRead = package.dexExamined || package.dexNotNeeded;
  // An unopened package already has its own bit, so it does not also count as skipped DEX.
  if (report.packageOpened && (!dexRead || anyDexSkipped(package))) {
    status |= kAnalysisDexSkipped;
  }
  if (!package.limitsReached.empty() || report.timeLimitReached) status |= kAnalysisLimitReached;
  if (package.signatureProblem) status |= kAnalysisSignatureUnreadable;
  if (report.outOfMemory || package.outOfMemory) status |= kAnalysisOutOfMemory;
  if (!package.duplicateEntries.empty()) status |= kAnalysisDuplicateEntries;
  // What was read of a package that changed or could not be read in full may be of no one file.
  if (report.packageOpened && package.readProblem) status |= kAnalysisReadProblem;
  return status;
}

std::string analysisReason(const ScanReport& report) {
  const ApkAnalysisReport& package = report.package;
  std::string reason;
  if (report.outOfMemory) addPart(reason, "out of memory");
  // The time limit may already stand among the notes, whose texts are added below; without this
  // test it would be named twice.
  const bool timeNoted = std::any_of(
      package.limitsReached.begin(), package.limitsReached.end(),
      [](const AnalysisNote& limit) { return limit.code == AnalysisCode::kScanTimeLimit; });
  if (report.timeLimitReached && !timeNoted) addPart(reason, "scan time limit reached");
  for (const AnalysisNote& limit : package.limitsReached) addPart(reason, limit.text);
  if (!report.packageOpened) {
    // A cause gathered above, such as lack of memory, explains the failure better than this
    // general text.
    if (reason.empty()) reason = "package not opened";
    return bounded(std::move(reason));
  }
  if (package.readProblem) addPart(reason, package.readProblem->text);
  for (const DexImageReport& image : package.dexImages) {
    if (!image.read) {
      addPart(reason, image.name + " skipped: " + (image.skipReason ? image.skipReason->text : ""));
    }
  }
  if (package.droppedClassDefinitions != 0) {
    addPart(reason, std::to_string(package.droppedClassDefinitions) +
                        " class definitions name no type and were left out");
  }
  if (package.signatureProblem) addPart(reason, "signature: " + package.signatureProblem->text);
  for (const AnalysisNote& duplicate : package.duplicateEntries) addPart(reason, duplicate.text);
  if (package.outOfMemory && !report.outOfMemory) addPart(reason, "out of memory for an entry");
  // A fallback only: when another part is present the text leaves this out, though analysisStatus
  // sets the skipped-DEX bit either way.
  if (reason.empty() && !package.dexExamined && !package.dexNotNeeded) {
    reason = "no DEX image read";
  }
  return bounded(std::move(reason));
}

}  // namespace kiln
