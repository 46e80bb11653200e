#include "cli/scan_command.h"

#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/package_request.h"
#include "cli/publish_commands.h"
#include "engine/scanner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace kiln {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Progress is shown only for scans of more packages than this.
constexpr size_t kProgressThreshold = 4;
constexpr std::chrono::milliseconds kProgressInterval{100};

struct Outcome {
  std::string path;
  std::string error;    // the package could not be scanned
  std::string warning;  // it was scanned with less than it should have had
  AvScanResult result;
  ScanReport report;
  bool detected = false;
  bool complete = false;
};

bool isDetection(const AvScanResult& r) {
  return r.virusId != 0 || r.category != 0 || r.number4 != 0 || !r.text5.empty() ||
         !r.text6.empty() || !r.text8.empty() || !r.text10.empty();
}

bool hasApkSuffix(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".apk") == 0;
}

// The signal that stopped the scan (SIGINT, SIGTERM), 0 while none came. Written by the handler
// only, so it must be lock-free.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteStopSignal(int signal) { stopSignal.store(signal); }

// SIGINT and SIGTERM let the workers end the packages they hold and the summary be printed; a
// second one of the same kind ends the tool at once (SA_RESETHAND).
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

ordered_json keyToJson(const ApkKey& key) {
  return ordered_json{{"packageName", jsonText(key.packageName)},
                      {"text1", jsonText(key.text1)},
                      {"certMd5", jsonText(key.certMd5)},
                      {"text3", jsonText(key.text3)},
                      {"versionCode", key.versionCode},
                      {"apkSize", key.apkSize},
                      {"apkPath", jsonText(key.apkPath)},
                      {"number7", key.number7}};
}

// {"code": stable name, "text": for people, "entry": the zip entry when there is one}; null for
// no note.
ordered_json noteToJson(const std::optional<AnalysisNote>& note) {
  if (!note) return nullptr;
  ordered_json json{{"code", analysisCodeName(note->code)}, {"text", jsonText(note->text)}};
  if (!note->entry.empty()) json["entry"] = jsonText(note->entry);
  return json;
}

ordered_json notesToJson(const std::vector<AnalysisNote>& notes) {
  ordered_json json = ordered_json::array();
  for (const AnalysisNote& note : notes) json.push_back(noteToJson(note));
  return json;
}

ordered_json analysisToJson(const ScanReport& report, bool complete) {
  const ApkAnalysisReport& apk = report.package;
  ordered_json images = ordered_json::array();
  for (const DexImageReport& image : apk.dexImages) {
    ordered_json item{
        {"name", jsonText(image.name)}, {"version", jsonText(image.version)}, {"read", image.read}};
    if (!image.read) item["skipReason"] = noteToJson(image.skipReason);
    images.push_back(std::move(item));
  }
  return ordered_json{{"packageOpened", report.packageOpened},
                      {"strictFormats", apk.strictFormats},
                      {"signatureSource", signatureSchemeName(apk.signatureSource)},
                      {"signatureProblem", noteToJson(apk.signatureProblem)},
                      {"readProblem", noteToJson(apk.readProblem)},
                      {"dexImages", std::move(images)},
                      {"readAsStored", notesToJson(apk.readAsStored)},
                      {"limitsReached", notesToJson(apk.limitsReached)},
                      {"complete", complete}};
}

ordered_json outcomeToJson(const Outcome& o) {
  ordered_json json{{"path", jsonText(o.path)}};
  if (!o.error.empty()) {
    json["error"] = jsonText(o.error);
    return json;
  }
  if (!o.warning.empty()) json["warning"] = jsonText(o.warning);
  const AvScanResult& r = o.result;
  json["request"] = keyToJson(r.apkKey);
  json["detected"] = o.detected;
  json["verdict"] = ordered_json{{"category", r.category},     {"text8", jsonText(r.text8)},
                                 {"text6", jsonText(r.text6)}, {"number4", r.number4},
                                 {"virusId", r.virusId},       {"text5", jsonText(r.text5)},
                                 {"text10", jsonText(r.text10)}};
  json["analysis"] = analysisToJson(o.report, o.complete);
  return json;
}

// Why an analysis is incomplete, for the text line.
std::string incompleteNote(const ScanReport& report) {
  std::string note;
  for (const AnalysisNote& limit : report.package.limitsReached) {
    note += (note.empty() ? "" : "; ") + limit.text;
  }
  if (report.package.readProblem) {
    note += (note.empty() ? "" : "; ") + report.package.readProblem->text;
  }
  if (!report.packageOpened) return note.empty() ? "package not opened" : note;
  for (const DexImageReport& image : report.package.dexImages) {
    if (image.read || !image.skipReason) continue;
    note += (note.empty() ? "" : "; ") + image.name + " skipped: " + image.skipReason->text;
  }
  if (report.package.signatureProblem) {
    note += (note.empty() ? "" : "; ") + std::string("signature: ") +
            report.package.signatureProblem->text;
  }
  if (note.empty()) note = "no DEX image read";
  return note;
}

std::string outcomeLine(const Outcome& o) {
  if (!o.error.empty()) return o.path + ": ERROR " + o.error;
  std::string line = o.path + ": ";
  const AvScanResult& r = o.result;
  if (o.detected) {
    line += "DETECTED id " + std::to_string(r.virusId) + ", category " + std::to_string(r.category);
    for (const std::string* text : {&r.text5, &r.text6, &r.text8, &r.text10}) {
      if (!text->empty()) line += " | " + *text;
    }
  } else {
    line += "clean";
  }
  if (!o.complete) line += " [incomplete analysis: " + incompleteNote(o.report) + "]";
  return line;
}

class ScanRun {
 public:
  ScanRun(const ScanCommandOptions& options, const Scanner& scanner, std::vector<std::string> paths)
      : options_(options), scanner_(scanner), outcomes_(paths.size()), done_(paths.size(), false) {
    for (size_t i = 0; i < paths.size(); ++i) outcomes_[i].path = std::move(paths[i]);
    progress_ = !options.quiet && outcomes_.size() > kProgressThreshold && ::isatty(2) == 1;
  }

  void run(unsigned jobs) {
    start_ = Clock::now();
    std::vector<std::thread> pool;
    const size_t threads =
        std::min<size_t>(std::max(1u, jobs), std::max<size_t>(1, outcomes_.size()));
    for (size_t t = 0; t < threads; ++t) pool.emplace_back([this] { work(); });
    for (std::thread& thread : pool) thread.join();
    if (progress_) std::cerr << "\r\033[K" << std::flush;
  }

  const std::vector<Outcome>& outcomes() const { return outcomes_; }
  // The outcomes printed, in path order: all of them unless the scan was stopped.
  size_t printed() const { return printed_; }
  // The errno of the first write to standard output that failed, 0 when none did.
  int outputError() const { return outputError_; }
  double elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  bool stopped() const { return stopSignal.load() != 0 || outputFailed_.load(); }

  // Every package taken is finished and published, so when the scan stops the printed outcomes
  // are exactly the ones taken.
  void work() {
    while (!stopped()) {
      const size_t i = next_++;
      if (i >= outcomes_.size()) return;
      scanOne(outcomes_[i]);
      publish(i);
    }
  }

  void scanOne(Outcome& o) const {
    ApkKey request;
    const bool unknownAsStored = !options_.scanOptions.apk.strictFormats;
    if (buildPackageRequest(o.path, unknownAsStored, request, o.warning, o.error) != kRequestOk) {
      return;
    }
    if (options_.packageName) request.packageName = *options_.packageName;
    if (options_.versionCode) request.versionCode = *options_.versionCode;
    if (options_.certMd5) request.certMd5 = *options_.certMd5;
    scanner_.scanPackage(request, o.result, &o.report);
    o.detected = isDetection(o.result);
    o.complete = o.report.packageOpened && o.report.package.complete();
  }

  // Prints, in path order, every finished outcome that no earlier one is still holding back.
  void publish(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_[index] = true;
    ++finished_;
    // The progress line is cleared before results are printed over it, and redrawn at most
    // every kProgressInterval.
    const bool due = progress_ && Clock::now() - lastShown_ >= kProgressInterval;
    const bool printing = printed_ < outcomes_.size() && done_[printed_];
    if (progress_ && (due || printing)) std::cerr << "\r\033[K" << std::flush;
    for (; printed_ < outcomes_.size() && done_[printed_]; ++printed_) print(outcomes_[printed_]);
    if (due) {
      showProgress();
      lastShown_ = Clock::now();
    }
  }

  void print(const Outcome& o) {
    if (outputFailed_.load()) return;
    if (!o.warning.empty() && !options_.json) {
      std::cerr << "amscan: " << printable(o.path) << ": warning: " << printable(o.warning) << "\n";
    }
    if (options_.json) {
      std::cout << jsonLine(outcomeToJson(o)) << "\n";
    } else {
      std::cout << printable(outcomeLine(o)) << "\n";
    }
    std::cout << std::flush;
    if (!std::cout) {
      outputError_ = errno;
      outputFailed_.store(true);
    }
  }

  void showProgress() const {
    const double seconds = elapsedSeconds();
    std::cerr << finished_ << "/" << outcomes_.size() << " packages, " << std::fixed
              << std::setprecision(1)
              << (seconds > 0 ? static_cast<double>(finished_) / seconds : 0.0) << " per second"
              << std::flush;
  }

  const ScanCommandOptions& options_;
  const Scanner& scanner_;
  std::vector<Outcome> outcomes_;
  std::vector<bool> done_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  size_t printed_ = 0;
  size_t finished_ = 0;
  bool progress_ = false;
  std::atomic<bool> outputFailed_{false};
  int outputError_ = 0;
  Clock::time_point start_;
  Clock::time_point lastShown_;
};

// Counts the printed outcomes only: after a stop, the packages never taken are not in it.
int printSummary(const ScanCommandOptions& options, const ScanRun& run, int signal) {
  size_t detections = 0;
  size_t errors = 0;
  size_t incomplete = 0;
  const size_t packages = run.printed();
  for (size_t i = 0; i < packages; ++i) {
    const Outcome& o = run.outcomes()[i];
    if (!o.error.empty()) {
      ++errors;
    } else {
      detections += o.detected ? 1 : 0;
      incomplete += o.complete ? 0 : 1;
    }
  }
  const double seconds = run.elapsedSeconds();
  if (options.json) {
    ordered_json summary{{"packages", packages},
                         {"detections", detections},
                         {"errors", errors},
                         {"incomplete", incomplete},
                         {"elapsedSeconds", seconds}};
    if (signal != 0) {
      summary["interrupted"] = true;
      summary["signal"] = signalName(signal);
      summary["packagesNotScanned"] = run.outcomes().size() - packages;
    }
    std::cout << jsonLine(ordered_json{{"summary", std::move(summary)}}) << "\n";
  } else {
    std::cout << packages << " packages scanned: " << detections << " detected, " << errors
              << " errors, " << incomplete << " incomplete, " << std::fixed << std::setprecision(2)
              << seconds << " s";
    if (signal != 0) {
      std::cout << " (interrupted by " << signalName(signal) << "; "
                << run.outcomes().size() - packages << " packages not scanned)";
    }
    std::cout << "\n";
  }
  if (signal != 0) return kExitSignalBase + signal;
  if (errors > 0 || (options.failIncomplete && incomplete > 0)) return kExitError;
  return detections > 0 ? kExitDetected : kExitClean;
}

}  // namespace

std::vector<std::string> collectPackages(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      out.push_back(path);
      continue;
    }
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(path, options, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code kind;
      if (it->is_regular_file(kind) && hasApkSuffix(it->path())) out.push_back(it->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int runScan(const ScanCommandOptions& options) {
  std::vector<std::string> packages = collectPackages(options.paths);
  const bool overrides = options.packageName || options.versionCode || options.certMd5;
  if (overrides && packages.size() != 1) {
    std::cerr << "amscan: --package, --version-code and --cert-md5 apply to a single package ("
              << packages.size() << " given)\n";
    return kExitError;
  }
  // The index of a large database takes a noticeable time to free (half a second at a million
  // records) and the process ends right after the summary, so the scanner is left to the exit:
  // it stays reachable from here and is never destroyed.
  static Scanner* kept = nullptr;
  kept = new Scanner(options.databasePath, options.scanOptions);
  Scanner& scanner = *kept;
  const DbLoadResult loaded = scanner.initialize();
  if (!loaded.ok()) {
    const std::string refusal =
        loaded.error() == DbLoadError::kSignatureRefused
            ? describeSignatureRefusal(options.databasePath, options.scanOptions.trustedKeys)
            : "";
    std::cerr << "amscan: "
              << (refusal.empty() ? describeLoadFailure(options.databasePath, loaded) : refusal)
              << "\n";
    return kExitError;
  }
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  ScanRun run(options, scanner, std::move(packages));
  catchStopSignals();
  run.run(jobs);
  if (run.outputError() != 0) return reportOutputFailure(run.outputError());
  const int status = printSummary(options, run, stopSignal.load());
  if (const int failed = finishStandardOutput(); failed != kExitClean) return failed;
  return status;
}

}  // namespace kiln
