#include "cli/package_request.h"

#include "apk/package_manifest.h"
#include "apk/zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

// The manifest's name and version, or a warning saying why there are none.
void readManifestInto(const ZipReader& zip, bool unknownAsStored, ApkKey& key,
                      std::string& warning) {
  ManifestInfo info;
  if (!readPackageManifest(zip, unknownAsStored, info, warning)) return;
  key.packageName = info.packageName;
  key.versionCode = info.versionCode;
}

// The end record is the last 22 bytes of an archive plus a comment of up to 65535 bytes.
constexpr size_t kEndRecordBytes = 22;
constexpr size_t kEndSearchBytes = kEndRecordBytes + 65535;
constexpr std::string_view kEndRecordMagic{"PK\x05\x06", 4};
constexpr std::string_view kLocalHeaderMagic{"PK\x03\x04", 4};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why a file of `size` bytes did not open as a zip archive, read from its first bytes and the
// place its end record should be.
}  // namespace

std::string whyNotArchive(const std::string& path, uint64_t size) {
  if (size == 0) return "empty file";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return "not a zip archive";
  std::string head(4, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  const uint64_t tailSize = std::min<uint64_t>(size, kEndSearchBytes);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  if (std::fseek(file.get(), static_cast<long>(size - tailSize), SEEK_SET) != 0) {
    return "not a zip archive";
  }
  tail.resize(std::fread(tail.data(), 1, tail.size(), file.get()));
  // A signature with fewer than 22 bytes after it is an end record cut short.
  const size_t end = tail.size() < kEndRecordBytes
                         ? std::string::npos
                         : tail.rfind(kEndRecordMagic, tail.size() - kEndRecordBytes);
  const bool hasEnd = end != std::string::npos;
  if (head == kLocalHeaderMagic && !hasEnd) return "truncated archive: no end record";
  if (!hasEnd) return "not a zip archive";
  return "damaged archive: the central directory cannot be read";
}

namespace {

// The status of a regular file at `path`; false with `error` set otherwise.
bool regularFile(const std::string& path, struct stat& status, std::string& error) {
  if (::stat(path.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return false;
  }
  return true;
}

// The request carries the size as int32, as the managed caller passes it.
int32_t requestSize(const struct stat& status) {
  return status.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(status.st_size);
}

constexpr const char* kManifestFallback = "; scanned with an empty package name and version 0";

// The request of an opened archive: its path and size, and what its manifest gives.
void requestOfArchive(const std::string& path, const struct stat& status, const ZipReader& zip,
                      bool unknownAsStored, ApkKey& key, std::string& warning) {
  key.apkPath = path;
  key.apkSize = requestSize(status);
  readManifestInto(zip, unknownAsStored, key, warning);
  if (!warning.empty()) warning += kManifestFallback;
}

}  // namespace

int buildPackageRequest(const std::string& path, bool unknownAsStored, ApkKey& key,
                        std::string& warning, std::string& error) {
  key = ApkKey{};
  warning.clear();
  struct stat status {};
  if (!regularFile(path, status, error)) return kRequestUnreadable;
  // Only the original reading rules (which read every method other than 0 as deflated) look for
  // the end record over the whole file, as their package reader does.
  ZipReader zip(kZipMaxEntries, kZipMaxDirectoryBytes,
                unknownAsStored ? kZipMaxEndSearchBytes : kZipWholeFileEndSearch);
  const int opened = zip.open(path.c_str());
  if (opened > 0) {
    error = std::strerror(opened);
    return kRequestUnreadable;
  }
  if (opened != kZipOk) {
    error = "not an APK: " + whyNotArchive(path, static_cast<uint64_t>(status.st_size));
    return kRequestNotApk;
  }
  requestOfArchive(path, status, zip, unknownAsStored, key, warning);
  return kRequestOk;
}

// The package reader opens what a reader of the default limits opens whenever its own limits are
// no larger, and then the request is read from it. Any other case, a package it refuses
// included, takes the separate path, whose answers (the error texts above all) are the ones the
// tool gives.
int openPackageRequest(const std::string& path, const ApkOptions& options, bool unknownAsStored,
                       ApkKey& key, std::unique_ptr<ApkFile>& package, std::string& warning,
                       std::string& error) {
  package.reset();
  const bool withinDefaults =
      options.maxZipEntries <= kZipMaxEntries && options.maxDirectoryBytes <= kZipMaxDirectoryBytes;
  struct stat status {};
  if (withinDefaults && regularFile(path, status, error)) {
    auto opened = std::make_unique<ApkFile>(options);
    if (opened->open(path) == kApkOk) {
      key = ApkKey{};
      warning.clear();
      requestOfArchive(path, status, opened->zip(), unknownAsStored, key, warning);
      package = std::move(opened);
      return kRequestOk;
    }
  }
  error.clear();
  return buildPackageRequest(path, unknownAsStored, key, warning, error);
}

}  // namespace kiln
