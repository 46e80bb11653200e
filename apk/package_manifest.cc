/*
 * Looks up the manifest entry, checks its declared length, extracts it into memory and parses it.
 * Each step returns early with its own problem text, so problem is written only on failure.
 */
#include "apk/package_manifest.h"

#include <cstdint>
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

}  // namespace

bool readPackageManifest(const ZipReader& zip, bool unknownAsStored, ManifestInfo& info,
                         std::string& problem) {
  const ZipEntryHandle entry = zip.findEntry("AndroidManifest.xml");
  uint32_t length = 0;
  if (entry == kNoZipEntry) {
    problem = "no AndroidManifest.xml";
    return false;
  }
  if (!zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr)) {
    problem = "the AndroidManifest.xml entry is damaged";
    return false;
  }
  // Checked before the buffer is allocated, so the archive's declared length cannot demand more
  // than the limit.
  if (length > kMaxManifestBytes) {
    problem = "AndroidManifest.xml is larger than 16 MiB";
    return false;
  }
  std::vector<uint8_t> bytes(length);
  if (zip.extractToMemory(entry, bytes, unknownAsStored) != static_cast<int>(length)) {
    problem = "AndroidManifest.xml cannot be extracted";
    return false;
  }
  // Parsed into a local, so that a parse failing halfway leaves the caller's info as it was.
  ManifestInfo read;
  const int result = readManifest(bytes, read);
  if (result != kManifestOk) {
    problem = std::string("AndroidManifest.xml cannot be read: ") + manifestProblem(result);
    return false;
  }
  info = std::move(read);
  return true;
}

}  // namespace kiln
