#include "cli/scan_command.h"

#include "apk/zip_reader.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cli/bundle.h"
#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/output_format.h"
#include "cli/output_text.h"
#include "cli/package_file.h"
#include "cli/package_request.h"
#include "cli/publish_commands.h"
#include "cli/rules_test.h"
#include "cli/scan_output.h"
#include "cli/server_client.h"
#include "engine/scanner.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace kiln {
namespace {

using Clock = std::chrono::steady_clock;

// Progress is shown only for scans of more packages than this.
constexpr size_t kProgressThreshold = 4;
constexpr std::chrono::milliseconds kProgressInterval{100};
// After a stop signal the packages in hand get this long to finish; a worker still busy then is
// left behind, its package not scanned, so that the tool ends within a second whatever it reads.
constexpr std::chrono::milliseconds kStopGrace{500};
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr std::chrono::milliseconds kStopBackstop{1000};
// The request carries the package size as int32, so no larger package can be described.
constexpr uint64_t kMaxStdinPackageBytes = INT32_MAX;

// A worker frees the buffers of one package (the class names, the strings, images the mapping
// pool does not keep) and allocates them again for the next. By default the allocator hands a
// freed block over 128 KiB back to the kernel, so every package faults its pages in afresh, and
// every return flushes the TLB of each processor running a worker. Blocks up to kHeapBlockBytes
// come from the heap instead, and each heap keeps up to kKeptFreeBytes free at its top: what the
// tool holds stays at its peak, which it reached already, until it ends with the scan.
constexpr int kHeapBlockBytes = 32 << 20;
constexpr int kKeptFreeBytes = 64 << 20;

void keepFreedMemory() {
#if defined(__GLIBC__)
  // The block size is refused where the allocator's heaps are smaller (32-bit); the defaults
  // stay then.
  if (mallopt(M_MMAP_THRESHOLD, kHeapBlockBytes) == 1) mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
#endif
}

// The signal that stopped the scan (SIGINT, SIGTERM), 0 while none came. Written by the handler
// only, so it must be lock-free.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal is noted; a second one, of either kind, ends the tool at once as the signal
// does by default (the same kind finds its default restored by SA_RESETHAND already).
extern "C" void noteStopSignal(int signal) {
  int none = 0;
  if (stopSignal.compare_exchange_strong(none, signal)) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

ScanErrorCode fileErrorCode(PackageFileCode code) {
  switch (code) {
    case PackageFileCode::kOk:
    case PackageFileCode::kCannotOpen:
      return ScanErrorCode::kCannotOpen;
    case PackageFileCode::kNotRegular:
      return ScanErrorCode::kNotRegularFile;
    case PackageFileCode::kLinkSinceWalk:
    case PackageFileCode::kReplaced:
      return ScanErrorCode::kChangedSinceWalk;
  }
  return ScanErrorCode::kCannotOpen;
}

// Every outcome is one line, and the summary counts the lines: a bundle's inner packages, then
// the bundle itself with the worst of them.
void count(const Outcome& o, ScanCounts& counts) {
  for (const Outcome& inner : o.inner) count(inner, counts);
  ++counts.packages;
  if (!o.error.empty()) {
    ++counts.errors;
  } else {
    counts.detections += o.detected ? 1 : 0;
    counts.incomplete += o.complete ? 0 : 1;
  }
}

class ScanRun {
 public:
  // `format` prints every outcome; `scanner` must hold its database already.
  // With `client`, every package goes to the service instead; `scanner` then gives only its
  // reading limits to the bundles read here.
  ScanRun(const ScanCommandOptions& options, const OutputFormatter& format, const Scanner& scanner,
          std::vector<PackagePath> paths, const ServerClient* client)
      : options_(options),
        client_(client),
        format_(format),
        scanner_(scanner),
        records_(options.explain ? &scanner.database().records : &kNoRecords),
        items_(std::move(paths)),
        outcomes_(items_.size()),
        done_(items_.size(), false) {
    for (size_t i = 0; i < items_.size(); ++i) outcomes_[i].path = items_[i].path;
    progress_ = !options.quiet && !options.noProgress && outcomes_.size() > kProgressThreshold &&
                ::isatty(2) == 1;
  }

  // Returns when every worker is done, or once a stop signal came and kStopGrace passed: the
  // workers still busy then (a read of a pipe that never ends, a large package) are left to run,
  // their packages not scanned, and abandoned() is true. The ScanRun must then outlive them: the
  // process is to end without destroying it.
  void run(unsigned jobs) AMSCAN_EXCLUDES(mutex_) {
    start_ = Clock::now();
    std::vector<std::thread> pool;
    const size_t threads =
        std::min<size_t>(std::max(1u, jobs), std::max<size_t>(1, outcomes_.size()));
    running_.store(threads);
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([this] {
        work();
        running_.fetch_sub(1);
        // Taken between the count and the notice, so that the waiter cannot miss the last one.
        { const std::lock_guard<std::mutex> hold(waitMutex_); }
        workersDone_.notify_all();
      });
    }
    abandoned_ = !waitForWorkers();
    for (std::thread& thread : pool) {
      if (abandoned_) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    const MutexLock lock(&mutex_);
    closed_ = true;
    if (progress_) std::cerr << "\r\033[K" << std::flush;
  }

  // True when run returned with workers still busy.
  bool abandoned() const { return abandoned_; }

  // After run: every outcome (one never taken, after a stop, holds only its path).
  const std::vector<Outcome>& outcomes() const { return outcomes_; }
  // The same, moved out: only when no worker was left behind.
  std::vector<Outcome> takeOutcomes() { return std::move(outcomes_); }
  // The outcomes printed, in path order: all of them unless the scan was stopped.
  size_t printed() const AMSCAN_EXCLUDES(mutex_) {
    const MutexLock lock(&mutex_);
    return printed_;
  }
  // The errno of the first write to standard output that failed, 0 when none did.
  int outputError() const AMSCAN_EXCLUDES(mutex_) {
    const MutexLock lock(&mutex_);
    return outputError_;
  }
  double elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  bool stopped() const { return stopSignal.load() != 0 || outputFailed_.load(); }

  // The end the tool takes when even the summary cannot be printed in time (a worker holds the
  // output, blocked in a write to a reader that stopped reading): the signal's status, at once.
  static void startBackstop(int signal) {
    std::thread([signal] {
      std::this_thread::sleep_for(kStopBackstop);
      std::_Exit(kExitSignalBase + signal);
    }).detach();
  }

  // The signal handler can only set a flag, so the wait looks at it every kStopPoll. False when
  // workers were still busy kStopGrace after the signal.
  bool waitForWorkers() {
    std::unique_lock<std::mutex> hold(waitMutex_);
    std::optional<Clock::time_point> deadline;
    while (running_.load() > 0) {
      if (!deadline && stopSignal.load() != 0) {
        deadline = Clock::now() + kStopGrace;
        startBackstop(stopSignal.load());
      }
      if (deadline && Clock::now() >= *deadline) return false;
      workersDone_.wait_for(hold, kStopPoll, [this] { return running_.load() == 0; });
    }
    return true;
  }

  // Every package taken is finished and published unless run leaves it behind after a stop, so
  // the printed outcomes are the ones taken and finished in time.
  void work() AMSCAN_EXCLUDES(mutex_) {
    while (!stopped()) {
      const size_t i = next_++;
      if (i >= outcomes_.size()) return;
      scanItem(items_[i], outcomes_[i]);
      publish(i);
    }
  }

  void scanItem(const PackagePath& item, Outcome& o) const {
    if (item.path == kStdinPath) {
      scanStream(0, "standard input: ", o);
      return;
    }
    PackageFile file;
    if (const PackageFileStatus opened = file.open(item); !opened.ok()) {
      o.error = opened.message();
      o.errorCode = fileErrorCode(opened.code());
      return;
    }
    if (file.isStream()) {
      // A pipe the shell hands over (<(adb exec-out cat ...)): read like stdin.
      scanStream(file.fd(), "", o);
      return;
    }
    // Every later open goes through the descriptor: what is read is the file just checked.
    const std::string readPath = file.readPath();
    if (item.kind == PackageKind::kBundle ||
        (item.kind == PackageKind::kNamed &&
         classifyFile(item.path, readPath) == PackageKind::kBundle)) {
      scanBundle(readPath, o);
    } else {
      scanFile(readPath, o);
    }
  }

  void scanStream(int fd, const char* what, Outcome& o) const {
    MemoryPackage copy;
    std::string error;
    if (copy.copyFromDescriptor(fd, kMaxStdinPackageBytes, error) != kCopyOk) {
      o.error = what + error;
      o.errorCode = ScanErrorCode::kStreamUnreadable;
      return;
    }
    scanFile(copy.path(), o);
  }

  // Each inner package of the bundle read through `file` is copied out and scanned on its own;
  // the bundle takes the worst result. What is inflated for the whole bundle (the copies and what
  // their scans extract) counts against one maxTotalBytes, so a bundle costs at most what one
  // package may.
  void scanBundle(const std::string& file, Outcome& bundle) const {
    bundle.isBundle = true;
    ApkOptions reading = scanner_.options().apk;
    ZipReader zip(reading.maxZipEntries, reading.maxDirectoryBytes);
    std::vector<InnerPackage> packages;
    if (!listInnerPackages(file, zip, packages, bundle.error)) {
      bundle.errorCode = ScanErrorCode::kBundleUnreadable;
      return;
    }
    bundle.inner.resize(packages.size());
    for (size_t i = 0; i < packages.size(); ++i) {
      Outcome& inner = bundle.inner[i];
      inner.path = bundle.path + "!" + packages[i].name;
      inner.error = packages[i].error;
      if (!inner.error.empty()) inner.errorCode = ScanErrorCode::kInnerPackageUnreadable;
      if (inner.error.empty()) scanInner(zip, packages[i].entry, reading, inner);
    }
    const size_t worst = worstOutcome(bundle.inner);
    const Outcome& chosen = bundle.inner[worst];
    bundle.worstInner = chosen.path;
    bundle.error = chosen.error;
    bundle.errorCode = chosen.errorCode;
    bundle.warning.clear();
    bundle.result = chosen.result;
    bundle.report = chosen.report;
    bundle.detected = chosen.detected;
    bundle.complete = std::all_of(bundle.inner.begin(), bundle.inner.end(),
                                  [](const Outcome& o) { return o.error.empty() && o.complete; });
  }

  // Scans one inner package under `reading`, whose maxTotalBytes is what the bundle has left;
  // it is lowered by what this package inflated.
  void scanInner(const ZipReader& zip, ZipEntryHandle entry, ApkOptions& reading,
                 Outcome& inner) const {
    uint64_t& left = reading.maxTotalBytes;
    uint32_t length = 0;
    if (zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr) && length > left) {
      inner.error = "inner packages above the total limit of " +
                    std::to_string(scanner_.options().apk.maxTotalBytes) +
                    " bytes for the bundle";
      inner.errorCode = ScanErrorCode::kBundleTotalLimit;
      return;
    }
    MemoryPackage copy;
    if (copy.copyFromEntry(zip, entry, reading.maxEntryBytes, inner.error) != kCopyOk) {
      inner.errorCode = ScanErrorCode::kInnerPackageUnreadable;
      return;
    }
    left -= length;
    scanFile(copy.path(), inner, reading);
    left -= std::min(left, inner.report.package.bytesExtracted);
  }

  // Scans the file at `file`, shown as o.path (a copy in memory is shown by where it came from).
  void scanFile(const std::string& file, Outcome& o) const {
    scanFile(file, o, scanner_.options().apk);
  }

  // The same, reading the package under `reading`.
  void scanFile(const std::string& file, Outcome& o, const ApkOptions& reading) const {
    if (client_ != nullptr) {
      client_->scanFile(file, o);
      if (!o.error.empty() && o.errorCode == ScanErrorCode::kNone) {
        o.errorCode = ScanErrorCode::kService;
      }
      return;
    }
    ApkKey request;
    // The package is opened once: its manifest is read from the reader the scan then uses.
    std::unique_ptr<ApkFile> package;
    const int opened = openPackageRequest(file, reading, !reading.strictFormats, request, package,
                                          o.warning, o.error);
    if (opened != kRequestOk) {
      o.errorCode =
          opened == kRequestNotApk ? ScanErrorCode::kNotApk : ScanErrorCode::kCannotOpen;
      return;
    }
    if (options_.packageName) request.packageName = *options_.packageName;
    if (options_.versionCode) request.versionCode = *options_.versionCode;
    if (options_.certMd5) request.certMd5 = *options_.certMd5;
    const bool rulesTest = !options_.rulesFile.empty();
    ScanExplanation explanation;
    explanation.everyRule = rulesTest;
    explanation.measureKinds = options_.collectOnly;
    scanner_.scanPackage(request, std::move(package), o.result, &o.report,
                         options_.explain || rulesTest || options_.collectOnly ? &explanation
                                                                               : nullptr);
    if (options_.collectOnly) {
      o.kindCosts.assign(explanation.kindCosts.begin(), explanation.kindCosts.end());
      o.readingNanoseconds = explanation.readingNanoseconds;
    }
    if (file != o.path) o.result.apkKey.apkPath = o.path;
    for (const RecordMatch& match : explanation.matches) o.matched.push_back(match.position);
    o.ruleHolds = std::move(explanation.ruleHolds);
    if (options_.explain) o.explanation = std::move(explanation);
    o.detected = isDetection(o.result);
    o.complete = analysisStatus(o.report) == kAnalysisComplete;
  }

  // Prints, in path order, every finished outcome that no earlier one is still holding back.
  void publish(size_t index) AMSCAN_EXCLUDES(mutex_) {
    const MutexLock lock(&mutex_);
    // A worker that finishes after the run gave up on it prints nothing: the summary is out.
    if (closed_) return;
    done_[index] = true;
    count(outcomes_[index], finished_);
    // The progress line is cleared before results are printed over it, and redrawn at most
    // every kProgressInterval.
    const bool due = progress_ && Clock::now() - lastShown_ >= kProgressInterval;
    const bool printing = printed_ < outcomes_.size() && done_[printed_];
    if (progress_ && (due || printing)) std::cerr << "\r\033[K" << std::flush;
    for (; printed_ < outcomes_.size() && done_[printed_]; ++printed_) {
      for (const Outcome& inner : outcomes_[printed_].inner) print(inner);
      print(outcomes_[printed_]);
    }
    if (due) {
      showProgress();
      lastShown_ = Clock::now();
    }
  }

  bool shown(const Outcome& o) const {
    if (!o.error.empty()) return true;
    if (options_.quiet) return false;
    return !options_.detectedOnly || o.detected;
  }

  void print(const Outcome& o) AMSCAN_REQUIRES(mutex_) {
    if (options_.collectOnly || !shown(o) || outputFailed_.load()) return;
    format_.warning(o, std::cerr);
    format_.outcome(o, *records_, std::cout);
    std::cout << std::flush;
    if (!std::cout) {
      outputError_ = errno;
      outputFailed_.store(true);
    }
  }

  void showProgress() const AMSCAN_REQUIRES(mutex_) {
    const double seconds = elapsedSeconds();
    const size_t done = finished_.packages;
    std::cerr << done << (done == 1 ? " package" : " packages") << " of " << outcomes_.size()
              << " paths, " << std::fixed << std::setprecision(1)
              << (seconds > 0 ? static_cast<double>(done) / seconds : 0.0) << " per second"
              << std::flush;
  }

  // The records an explanation names, when the scan explains; none otherwise (the scanner makes
  // them on the first request, which a scan that does not explain need not pay for).
  static inline const std::vector<MalwareRecord> kNoRecords;

  const ScanCommandOptions& options_;
  const ServerClient* client_;
  const OutputFormatter& format_;
  const Scanner& scanner_;
  const std::vector<MalwareRecord>* records_;
  std::vector<PackagePath> items_;
  // Outcome i is written by the worker that took i from next_ alone, and read by the others only
  // once done_[i], set under mutex_ after the writing, says it is finished.
  std::vector<Outcome> outcomes_;
  std::atomic<size_t> next_{0};
  mutable Mutex mutex_;  // orders the printing; guards the state of what was printed
  std::vector<bool> done_ AMSCAN_GUARDED_BY(mutex_);
  size_t printed_ AMSCAN_GUARDED_BY(mutex_) = 0;
  ScanCounts finished_ AMSCAN_GUARDED_BY(mutex_);
  bool progress_ = false;
  std::atomic<bool> outputFailed_{false};
  int outputError_ AMSCAN_GUARDED_BY(mutex_) = 0;
  Clock::time_point start_;
  Clock::time_point lastShown_ AMSCAN_GUARDED_BY(mutex_);
  bool closed_ AMSCAN_GUARDED_BY(mutex_) = false;  // set once run returns
  // The workers not yet done; run waits on workersDone_ until it is zero.
  std::atomic<size_t> running_{0};
  std::mutex waitMutex_;
  std::condition_variable workersDone_;
  bool abandoned_ = false;  // written by run, read after it
};

// Counts the printed outcomes only: after a stop, the packages never taken are not in it.
int printSummary(const ScanCommandOptions& options, const OutputFormatter& format,
                 const ScanRun& run, int signal) {
  ScanSummary summary;
  ScanCounts& counts = summary.counts;
  for (size_t i = 0; i < run.printed(); ++i) count(run.outcomes()[i], counts);
  summary.notScanned = run.outcomes().size() - run.printed();
  summary.elapsedSeconds = run.elapsedSeconds();
  if (signal != 0) summary.interruptedBy = signalName(signal);
  if (!options.quiet && !options.noSummary) format.summary(summary, std::cout);
  if (signal != 0) return kExitSignalBase + signal;
  if (counts.errors > 0 || (options.failIncomplete && counts.incomplete > 0)) return kExitError;
  return counts.detections > 0 ? kExitDetected : kExitClean;
}

// After the run: the summary, the records no package matched (rules test), the flush of
// standard output. Returns the tool's status.
int finishScan(const ScanCommandOptions& options, const OutputFormatter& format,
               const Scanner& scanner, const ScanRun& run) {
  if (run.outputError() != 0) return reportOutputFailure(run.outputError());
  const int status = printSummary(options, format, run, stopSignal.load());
  if (!options.rulesFile.empty() && stopSignal.load() == 0) {
    reportUnmatched(run.outcomes(), scanner, format);
  }
  const int failed = finishStandardOutput();
  return failed != kExitClean ? failed : status;
}

// The paths named and listed; false after saying why they cannot be used.
bool gatherPaths(const ScanCommandOptions& options, std::vector<std::string>& paths) {
  paths = options.paths;
  if (!options.filesFrom.empty()) {
    std::string error;
    if (!readPathList(options.filesFrom, options.nulSeparated, paths, error)) {
      std::cerr << "amscan: " << error << "\n";
      return false;
    }
  }
  if (options.filesFrom == kStdinPath &&
      std::find(paths.begin(), paths.end(), kStdinPath) != paths.end()) {
    std::cerr << "amscan: the standard input cannot be both the list of files and a package\n";
    return false;
  }
  if (std::count(paths.begin(), paths.end(), kStdinPath) > 1) {
    std::cerr << "amscan: the standard input can be scanned once\n";
    return false;
  }
  if (paths.empty() && options.filesFrom.empty()) {
    std::cerr << "amscan: nothing to scan: name packages or directories, or --files-from FILE\n";
    return false;
  }
  return true;
}

// Says why the database named by the options could not be used.
void reportLoadFailure(const ScanCommandOptions& options, const DbLoadResult& loaded) {
  const std::string refusal =
      loaded.error() == DbLoadError::kSignatureRefused
          ? describeSignatureRefusal(options.databasePath, options.scanOptions.trustedKeys)
          : "";
  std::cerr << "amscan: "
            << (refusal.empty() ? describeLoadFailure(options.databasePath, loaded) : refusal)
            << "\n";
}

}  // namespace

bool readPathList(const std::string& source, bool nulSeparated, std::vector<std::string>& paths,
                  std::string& error) {
  std::ifstream file;
  if (source != kStdinPath) {
    file.open(source, std::ios::binary);
    if (!file) {
      error = "cannot open the list " + source + ": " + std::strerror(errno);
      return false;
    }
  }
  std::istream& in = source == kStdinPath ? std::cin : file;
  const char separator = nulSeparated ? '\0' : '\n';
  for (std::string path; std::getline(in, path, separator);) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  if (in.bad()) {
    error = "cannot read the list " + source;
    return false;
  }
  return true;
}

// SIGINT and SIGTERM let the workers end the packages they hold (for at most kStopGrace) and the
// summary be printed; a second one ends the tool at once.
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

namespace {

// What a scanCorpus run holds: when workers are left behind, all of it must outlive them.
struct CorpusRun {
  explicit CorpusRun(const ScanCommandOptions& given) : options(given) {}
  ScanCommandOptions options;
  std::unique_ptr<const OutputFormatter> format = makeOutputFormatter(OutputFormat::kText);
  std::optional<ScanRun> run;
};

}  // namespace

CorpusScan scanCorpus(const ScanCommandOptions& options, const Scanner& scanner,
                      std::vector<PackagePath> packages) {
  catchStopSignals();
  auto* held = new CorpusRun(options);
  held->options.collectOnly = true;
  ScanRun& run = held->run.emplace(held->options, *held->format, scanner, std::move(packages),
                                   nullptr);
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  run.run(jobs);
  CorpusScan scan;
  // The outcomes printed (here: published in order) are those no worker writes any more.
  const size_t finished = run.printed();
  scan.notScanned = run.outcomes().size() - finished;
  scan.signal = stopSignal.load();
  scan.elapsedSeconds = run.elapsedSeconds();
  if (run.abandoned()) {
    scan.outcomes.assign(run.outcomes().begin(),
                         run.outcomes().begin() + static_cast<std::ptrdiff_t>(finished));
    return scan;
  }
  scan.outcomes = run.takeOutcomes();
  scan.outcomes.resize(finished);
  delete held;
  return scan;
}

int runScan(const ScanCommandOptions& options) {
  // The index of a large database takes a noticeable time to free (half a second at a million
  // records) and the process ends right after the summary, so the scanner is left to the exit:
  // it stays reachable from here and is never destroyed.
  static Scanner* kept = nullptr;
  // From the start: a stop during the walk or the load ends the scan with its summary too.
  catchStopSignals();
  std::vector<std::string> paths;
  if (!gatherPaths(options, paths)) return kExitError;
  if (options.databasePath.empty() && options.serverSocket.empty() && options.rulesFile.empty()) {
    std::cerr << "amscan: --db or --server is required (see amscan --help)\n";
    return kExitError;
  }
  kept = new Scanner(options.databasePath, options.scanOptions);
  Scanner& scanner = *kept;
  // The database is read and indexed while the directories are walked: in a scan of many small
  // packages both are time every worker would wait for.
  std::future<DbLoadResult> loading;
  const std::optional<ServerClient> client =
      options.serverSocket.empty() ? std::nullopt
                                   : std::make_optional<ServerClient>(options.serverSocket);
  if (options.rulesFile.empty() && !client) {
    loading = std::async(std::launch::async, [&scanner] { return scanner.initialize(); });
  }
  std::vector<PackagePath> packages = collectPackages(paths, options.walk);
  const DbLoadResult loaded = loading.valid() ? loading.get() : DbLoadResult();
  const bool overrides = options.packageName || options.versionCode || options.certMd5;
  if (overrides && packages.size() != 1) {
    std::cerr << "amscan: --package, --version-code and --cert-md5 apply to a single package ("
              << packages.size() << " given)\n";
    return kExitError;
  }
  std::string unreachable;
  if (client) {
    if (!client->reachable(unreachable)) {
      std::cerr << "amscan: " << unreachable << "\n";
      return kExitError;
    }
  } else if (!options.rulesFile.empty()) {
    if (!useRuleFile(options.rulesFile, options.strictRules, scanner)) return kExitError;
  } else if (!loaded.ok()) {
    reportLoadFailure(options, loaded);
    return kExitError;
  }
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  const std::unique_ptr<const OutputFormatter> format = makeOutputFormatter(options.format);
  ScanRun run(options, *format, scanner, std::move(packages), client ? &*client : nullptr);
  keepFreedMemory();
  if (!options.quiet) format->header(std::cout);
  run.run(jobs);
  const int status = finishScan(options, *format, scanner, run);
  // A worker left behind may be inside any part of the scan: the process ends here, without
  // running the destructors of what it still uses.
  if (run.abandoned()) std::_Exit(status);
  return status;
}

}  // namespace kiln
