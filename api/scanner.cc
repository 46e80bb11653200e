#include "amscan/scanner.h"

#include "api/engine_options.h"
#include "api/scan_result_data.h"
#include "apk/apk_file.h"
#include "apk/package_manifest.h"
#include "base/unique_fd.h"
#include "database/amf_database.h"
#include "engine/analysis_status.h"
#include "engine/explanation.h"
#include "engine/scanner.h"
#include "packets/packets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace amscan {

struct Scanner::Impl {
  Impl(const std::string& path, kiln::ScanOptions options) : engine(path, std::move(options)) {}

  kiln::Scanner engine;
  size_t recordCount = 0;
  int32_t dataVersion = 0;
};

namespace {

Status noMemory() { return Status(Status::Code::kNoMemory, "out of memory"); }

Status nullResult() { return Status(Status::Code::kInvalidArgument, "null result"); }

bool isDetection(const kiln::AvScanResult& r) {
  return r.virusId != 0 || r.category != 0 || r.number4 != 0 || !r.text5.empty() ||
         !r.text6.empty() || !r.text8.empty() || !r.text10.empty();
}

void addNote(const kiln::AnalysisNote& note, std::vector<AnalysisNote>& notes) {
  notes.push_back({kiln::analysisCodeName(note.code), note.text, note.entry});
}

// What the reader could not read, in the order the report keeps it. A package that was never
// opened has a note of its own, as has a scan cut short for memory: neither is a reader's code.
std::vector<AnalysisNote> notesOf(const kiln::ScanReport& report) {
  std::vector<AnalysisNote> notes;
  if (report.outOfMemory) notes.push_back({"out-of-memory", "memory ran out during the scan", ""});
  if (!report.packageOpened && !report.outOfMemory) {
    notes.push_back({"package-not-opened", "the package could not be opened as a zip archive", ""});
  }
  const kiln::ApkAnalysisReport& package = report.package;
  if (package.readProblem.has_value()) addNote(*package.readProblem, notes);
  for (const kiln::DexImageReport& image : package.dexImages) {
    if (image.skipReason.has_value()) {
      addNote(*image.skipReason, notes);
      if (notes.back().entry.empty()) notes.back().entry = image.name;
    }
  }
  if (package.signatureProblem.has_value()) addNote(*package.signatureProblem, notes);
  for (const kiln::AnalysisNote& note : package.limitsReached) addNote(note, notes);
  for (const kiln::AnalysisNote& note : package.readAsStored) addNote(note, notes);
  for (const kiln::AnalysisNote& note : package.duplicateEntries) addNote(note, notes);
  return notes;
}

std::vector<MatchedRecord> matchesOf(const kiln::ScanExplanation& explanation) {
  std::vector<MatchedRecord> matches;
  for (const kiln::RecordMatch& match : explanation.matches) {
    MatchedRecord record{match.id, match.category, match.priority, {}};
    for (const kiln::FeatureEvidence& feature : match.features) {
      FeatureEvidence evidence{feature.slot, feature.type, {}};
      for (const kiln::EvidenceHit& hit : feature.hits) {
        evidence.hits.push_back({hit.listed, hit.found, hit.where});
      }
      record.features.push_back(std::move(evidence));
    }
    matches.push_back(std::move(record));
  }
  return matches;
}

void fillResult(const kiln::AvScanResult& verdict, const kiln::ScanReport& report,
                const kiln::ScanExplanation& explanation, int64_t packageSize,
                ScanResult::Data& out) {
  out = ScanResult::Data{};
  out.detected = isDetection(verdict);
  out.recordId = verdict.virusId;
  out.category = verdict.category;
  out.name = verdict.text5;
  out.description = verdict.text6;
  out.label = verdict.text8;
  out.advice = verdict.text10;
  out.reportedNumber = verdict.number4;
  out.packageName = verdict.apkKey.packageName;
  out.versionCode = verdict.apkKey.versionCode;
  out.packageSize = packageSize;
  out.certificateMd5 = verdict.apkKey.certMd5;
  out.analysisStatus = verdict.analysisStatus;
  out.analysisReason = verdict.analysisReason;
  if (!report.package.strictFormats) out.analysisNotes = notesOf(report);
  for (const kiln::SignerIdentityReport& signer : report.package.signers) {
    out.signers.push_back({kiln::signatureSchemeName(signer.scheme), signer.md5, signer.pastSigner,
                           signer.verified, signer.minSdk, signer.maxSdk});
  }
  out.explanation = matchesOf(explanation);
}

// Scans the package at `path`, or (when `fd` holds one) the package open as `fd`, which the scan
// takes. A package that does not open is handed to the engine unopened: it tries the path once
// more and reports why it failed (a limit that refused the archive included); for a descriptor,
// which has no path, it can only report the package as not opened.
Status scanPackage(const Scanner::Impl& impl, const std::string& path, kiln::UniqueFd fd,
                   const ScanFlags& flags, ScanResult::Data& out) {
  try {
    const kiln::ScanOptions& options = impl.engine.options();
    auto package = std::make_unique<kiln::ApkFile>(options.apk);
    kiln::ApkKey request;
    request.apkPath = path;
    int64_t packageSize = 0;
    const int opened = fd.valid() ? package->openFd(fd.release()) : package->open(path);
    if (opened == kiln::kApkOk) {
      kiln::ManifestInfo manifest;
      std::string problem;  // a manifest that cannot be read leaves an empty name and version 0
      if (kiln::readPackageManifest(package->zip(), !options.apk.strictFormats, manifest,
                                    problem)) {
        request.packageName = manifest.packageName;
        request.versionCode = manifest.versionCode;
      }
      packageSize = package->zip().file().size();
      request.apkSize = packageSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(packageSize);
    } else {
      package.reset();
    }
    kiln::AvScanResult verdict;
    kiln::ScanReport report;
    kiln::ScanExplanation explanation;
    (void)impl.engine.scanPackage(request, std::move(package), verdict, &report,
                                  flags.explain ? &explanation : nullptr);
    fillResult(verdict, report, explanation, packageSize, out);
    return Status();
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

Status load(Scanner::Impl& impl) {
  const std::string& path = impl.engine.path();
  Status status = databaseStatus(impl.engine.initialize(), path);
  if (!status.ok()) return status;
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  // The engine keeps no header, so it is read here once more: a file replaced between the two
  // reads shows the newer version until the next reload.
  if (kiln::readAmfHeader(path, dataVersion, formatVersion) != kiln::kDbOk) dataVersion = 0;
  impl.dataVersion = dataVersion;
  impl.recordCount = impl.engine.records().size();
  return Status();
}

}  // namespace

Scanner::Scanner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Scanner::~Scanner() = default;

Status Scanner::open(const std::string& databasePath, const Options& options,
                     std::unique_ptr<Scanner>* scanner) {
  if (scanner == nullptr) return Status(Status::Code::kInvalidArgument, "null scanner");
  try {
    kiln::ScanOptions engine;
    Status status = engineOptions(options, &engine);
    if (!status.ok()) return status;
    auto impl = std::make_unique<Impl>(databasePath, std::move(engine));
    status = load(*impl);
    if (!status.ok()) return status;
    scanner->reset(new Scanner(std::move(impl)));
    return Status();
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

Status Scanner::reload() {
  try {
    return load(*impl_);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

Status Scanner::scanPath(const std::string& path, const ScanFlags& flags,
                         ScanResult* result) const {
  if (result == nullptr) return nullResult();
  return scanPackage(*impl_, path, kiln::UniqueFd(), flags, *result->data_);
}

Status Scanner::scanDescriptor(int fd, const ScanFlags& flags, ScanResult* result) const {
  if (result == nullptr) return nullResult();
  kiln::UniqueFd copy(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    return Status(Status::Code::kInvalidArgument,
                  "descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
  }
  return scanPackage(*impl_, std::string(), std::move(copy), flags, *result->data_);
}

Status Scanner::scanBytes(const void* data, size_t size, const ScanFlags& flags,
                          ScanResult* result) const {
  if (result == nullptr) return nullResult();
  if (data == nullptr && size != 0) return Status(Status::Code::kInvalidArgument, "null data");
  // A memory file is a regular file the package reader opens like any other, with no name on
  // any file system to clean up.
  kiln::UniqueFd file(::memfd_create("amscan-package", MFD_CLOEXEC));
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!file.valid() || !kiln::writeAll(file.get(), std::span<const uint8_t>(bytes, size)) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    return Status(Status::Code::kIoError,
                  std::string("memory file for the package: ") + std::strerror(errno));
  }
  return scanPackage(*impl_, std::string(), std::move(file), flags, *result->data_);
}

const std::string& Scanner::databasePath() const { return impl_->engine.path(); }
size_t Scanner::recordCount() const { return impl_->recordCount; }
int32_t Scanner::dataVersion() const { return impl_->dataVersion; }

}  // namespace amscan
