/*
 * Adds up figures as scans end and renders them on request as Prometheus text. recordScan and text
 * take the same mutex, so an exposition never shows half of a scan; the database's figures are
 * passed in by the caller and lie outside that lock.
 */
#include "cli/service_metrics.h"

#include <sstream>

namespace kiln {
namespace {

// A label value with the three characters the format escapes.
std::string labelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw newline would end the sample line in the middle of the label, so it is written as a
    // backslash and the letter n.
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Call it before the samples of the family. `help` is written unescaped, so it must hold no
// newline or backslash.
void family(std::ostream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

void ServiceMetrics::recordScan(const amscan::ScanResult* result, double seconds) {
  const MutexLock lock(&mutex_);
  ++scans_;
  secondsSum_ += seconds;
  // Buckets are cumulative, so the loop does not stop at the first match: a scan of 0.03 s counts
  // in 0.05 and the six bounds above it. One of 12 s counts in none and shows only under +Inf.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++buckets_[i];
  }
  // A failed scan has already counted in the total and the latency; returning here keeps the null
  // pointer from being read below.
  if (result == nullptr) {
    ++failed_;
    return;
  }
  if (result->detected()) ++detections_[result->recordId()];
  if (!result->complete()) ++incomplete_;
  // Counts notes, not scans: two notes with one code in a single scan add two.
  for (const amscan::AnalysisNote& note : result->analysisNotes()) ++notes_[note.code];
}

std::string ServiceMetrics::text(const DatabaseFacts& database) const {
  std::ostringstream out;
  const MutexLock lock(&mutex_);
  family(out, "amscan_scans_total", "counter", "Packages scanned, failed scans included.");
  out << "amscan_scans_total " << scans_ << '\n';
  family(out, "amscan_scans_failed_total", "counter", "Scans that ended without a result.");
  out << "amscan_scans_failed_total " << failed_ << '\n';
  family(out, "amscan_scans_incomplete_total", "counter",
         "Scans whose package could not be analysed in full.");
  out << "amscan_scans_incomplete_total " << incomplete_ << '\n';
  family(out, "amscan_detections_total", "counter", "Detections by the record reported.");
  // A record has no sample until its first detection; the map keeps the samples in order of id.
  for (const auto& [record, count] : detections_) {
    out << "amscan_detections_total{record_id=\"" << record << "\"} " << count << '\n';
  }
  family(out, "amscan_analysis_notes_total", "counter",
         "What the scans could not read, by analysis code.");
  for (const auto& [code, count] : notes_) {
    out << "amscan_analysis_notes_total{code=\"" << labelValue(code) << "\"} " << count << '\n';
  }
  family(out, "amscan_scan_duration_seconds", "histogram", "Time from a scan's start to its end.");
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    out << "amscan_scan_duration_seconds_bucket{le=\"" << kBuckets[i] << "\"} " << buckets_[i]
        << '\n';
  }
  // The +Inf bucket and the count are both the number of scans, as the format requires them to be
  // equal.
  out << "amscan_scan_duration_seconds_bucket{le=\"+Inf\"} " << scans_ << '\n'
      << "amscan_scan_duration_seconds_sum " << secondsSum_ << '\n'
      << "amscan_scan_duration_seconds_count " << scans_ << '\n';
  family(out, "amscan_database_version", "gauge", "The data version of the database in use.");
  out << "amscan_database_version " << database.dataVersion << '\n';
  family(out, "amscan_database_age_seconds", "gauge",
         "Seconds since the database file in use was last modified.");
  out << "amscan_database_age_seconds " << database.ageSeconds << '\n';
  family(out, "amscan_database_records", "gauge", "Records of the database in use.");
  out << "amscan_database_records " << database.records << '\n';
  family(out, "amscan_reloads_total", "counter", "Reloads that swapped a new database in.");
  out << "amscan_reloads_total " << database.reloads << '\n';
  family(out, "amscan_reloads_failed_total", "counter",
         "Reloads whose database did not load (the one before stayed).");
  out << "amscan_reloads_failed_total " << database.failedReloads << '\n';
  return out.str();
}

}  // namespace kiln
