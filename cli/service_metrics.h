// ServiceMetrics: what `amscan serve --metrics` exposes, kept as the scans end and written in the
// Prometheus text format (version 0.0.4): the scans, their failures and incomplete analyses, the
// detections by record id, the analysis notes by code, a histogram of scan latency, and the facts
// of the database (its data version, its age, its records, the reloads and those that failed).
//
// The labels come from the database's record ids and the scanner's note codes, both bounded sets,
// so the exposition stays small whatever the clients send. Every call from any thread.
#ifndef AMSCAN_CLI_SERVICE_METRICS_H_
#define AMSCAN_CLI_SERVICE_METRICS_H_

#include "amscan/scan_result.h"
#include "base/mutex.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace kiln {

// The database's side of the exposition, read by the caller when it is asked for.
struct DatabaseFacts {
  int32_t dataVersion = 0;
  uint64_t records = 0;
  double ageSeconds = 0;  // since the file loaded was last modified
  uint64_t reloads = 0;
  uint64_t failedReloads = 0;
};

class ServiceMetrics {
 public:
  // The upper bounds of the latency buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   10};

  // One scan that took `seconds`: `result` when it ran, null when it failed before a result.
  void recordScan(const amscan::ScanResult* result, double seconds) AMSCAN_EXCLUDES(mutex_);

  // The whole exposition, each family with its HELP and TYPE lines.
  std::string text(const DatabaseFacts& database) const AMSCAN_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  uint64_t scans_ AMSCAN_GUARDED_BY(mutex_) = 0;
  uint64_t failed_ AMSCAN_GUARDED_BY(mutex_) = 0;
  uint64_t incomplete_ AMSCAN_GUARDED_BY(mutex_) = 0;
  std::map<int32_t, uint64_t> detections_ AMSCAN_GUARDED_BY(mutex_);
  std::map<std::string, uint64_t> notes_ AMSCAN_GUARDED_BY(mutex_);
  std::array<uint64_t, kBuckets.size()> buckets_ AMSCAN_GUARDED_BY(mutex_) = {};
  double secondsSum_ AMSCAN_GUARDED_BY(mutex_) = 0;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_SERVICE_METRICS_H_
