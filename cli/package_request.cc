#include "cli/package_request.h"

#include "apk/binary_xml.h"
#include "apk/zip_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace kiln {
namespace {

const char* manifestProblem(int code) {
  switch (code) {
    case kManifestNotBinaryXml:
      return "it is not binary XML";
    case kManifestNoPackage:
      return "its root is not <manifest> with a package name";
    default:
      return "it is damaged";
  }
}

// The manifest's name and version, or a warning saying why there are none.
void readPackageManifest(const ZipReader& zip, bool unknownAsStored, ApkKey& key,
                         std::string& warning) {
  const ZipEntryHandle entry = zip.findEntry("AndroidManifest.xml");
  uint32_t length = 0;
  if (entry == kNoZipEntry) {
    warning = "no AndroidManifest.xml";
    return;
  }
  if (!zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr)) {
    warning = "the AndroidManifest.xml entry is damaged";
    return;
  }
  if (length > kMaxManifestBytes) {
    warning = "AndroidManifest.xml is larger than 16 MiB";
    return;
  }
  std::vector<uint8_t> bytes(length);
  if (zip.extractToMemory(entry, bytes, unknownAsStored) != static_cast<int>(length)) {
    warning = "AndroidManifest.xml cannot be extracted";
    return;
  }
  ManifestInfo info;
  const int result = readManifest(bytes, info);
  if (result != kManifestOk) {
    warning = std::string("AndroidManifest.xml cannot be read: ") + manifestProblem(result);
    return;
  }
  key.packageName = info.packageName;
  key.versionCode = info.versionCode;
}

}  // namespace

int buildPackageRequest(const std::string& path, bool unknownAsStored, ApkKey& key,
                        std::string& warning, std::string& error) {
  key = ApkKey{};
  warning.clear();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return kRequestUnreadable;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return kRequestUnreadable;
  }
  ZipReader zip;
  const int opened = zip.open(path.c_str());
  if (opened > 0) {
    error = std::strerror(opened);
    return kRequestUnreadable;
  }
  if (opened != kZipOk) {
    error = "not an APK (no readable zip archive)";
    return kRequestNotApk;
  }
  key.apkPath = path;
  // The request carries the size as int32, as the managed caller passes it.
  key.apkSize = status.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(status.st_size);
  readPackageManifest(zip, unknownAsStored, key, warning);
  if (!warning.empty()) warning += "; scanned with an empty package name and version 0";
  return kRequestOk;
}

}  // namespace kiln
