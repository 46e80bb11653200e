/*
 * Turns scan outcomes into what the output formats show: stable error codes, category labels, a
 * flat list of scanned packages and the choice of a bundle's worst one. The functions keep no
 * state between calls. worstOutcome ranks by severity() first and consults categoryRank only
 * between two detections.
 */
#include "cli/scan_output.h"

#include "engine/analysis_status.h"
#include "engine/verdict.h"

#include <array>

namespace kiln {
namespace {

// A smaller number is worse. The error is tested first, so an outcome with error text gives 0 even
// if detected is set.
int severity(const Outcome& o) {
  if (!o.error.empty()) return 0;
  if (o.detected) return 1;
  return o.complete ? 3 : 2;
}

}  // namespace

namespace {

void addScannedPackages(const Outcome& o, std::vector<const Outcome*>& out) {
  // A bundle without inner outcomes stays in the list itself, so an error set on it is not lost.
  if (o.inner.empty()) {
    out.push_back(&o);
    return;
  }
  for (const Outcome& inner : o.inner) addScannedPackages(inner, out);
}

}  // namespace

std::vector<const Outcome*> scannedPackages(const std::vector<Outcome>& outcomes) {
  std::vector<const Outcome*> out;
  for (const Outcome& o : outcomes) addScannedPackages(o, out);
  return out;
}

const char* scanErrorCodeName(ScanErrorCode code) {
  switch (code) {
    case ScanErrorCode::kNone:
      return "scan-failed";
    case ScanErrorCode::kCannotOpen:
      return "cannot-open";
    case ScanErrorCode::kNotRegularFile:
      return "not-a-regular-file";
    case ScanErrorCode::kChangedSinceWalk:
      return "changed-since-walk";
    case ScanErrorCode::kNotApk:
      return "not-an-apk";
    case ScanErrorCode::kStreamUnreadable:
      return "stream-unreadable";
    case ScanErrorCode::kBundleUnreadable:
      return "bundle-unreadable";
    case ScanErrorCode::kInnerPackageUnreadable:
      return "inner-package-unreadable";
    case ScanErrorCode::kBundleTotalLimit:
      return "bundle-total-limit";
    case ScanErrorCode::kService:
      return "service-failed";
  }
  return "scan-failed";
}

std::string categoryName(int32_t category) {
  static constexpr std::array<const char*, 4> kRanks = {"ranked first", "ranked second",
                                                        "ranked third", "unranked"};
  // The rank indexes kRanks unchecked, so categoryRank must stay within 0 to 3.
  return "category " + std::to_string(category) + " (" + kRanks[categoryRank(category)] + ")";
}

bool isDetection(const AvScanResult& r) {
  return r.virusId != 0 || r.category != 0 || r.number4 != 0 || !r.text5.empty() ||
         !r.text6.empty() || !r.text8.empty() || !r.text10.empty();
}

size_t worstOutcome(const std::vector<Outcome>& inner) {
  size_t worst = 0;
  for (size_t i = 1; i < inner.size(); ++i) {
    const int a = severity(inner[i]);
    const int b = severity(inner[worst]);
    const bool betterDetection =
        a == 1 && b == 1 &&
        categoryRank(inner[i].result.category) < categoryRank(inner[worst].result.category);
    // Strict comparisons keep the earlier outcome on a tie. Severities 3, 1, 2, 1 with ranks 2 and
    // 0 for the two detections move worst from 0 to 1, then to 3.
    if (a < b || betterDetection) worst = i;
  }
  return worst;
}

}  // namespace kiln
