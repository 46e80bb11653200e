#include "api/package_identity.h"

#include "apk/binary_xml.h"

#include <cstdint>
#include <vector>

namespace amscan {
namespace {

// Real manifests are a few kilobytes; a larger entry is not extracted for its two fields.
constexpr uint32_t kMaxManifestBytes = 16u * 1024 * 1024;

}  // namespace

void readPackageIdentity(const kiln::ZipReader& zip, bool unknownAsStored, kiln::ApkKey& request) {
  const kiln::ZipEntryHandle entry = zip.findEntry("AndroidManifest.xml");
  uint32_t length = 0;
  if (entry == kiln::kNoZipEntry ||
      !zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr) ||
      length > kMaxManifestBytes) {
    return;
  }
  std::vector<uint8_t> bytes(length);
  if (zip.extractToMemory(entry, bytes, unknownAsStored) != static_cast<int>(length)) return;
  kiln::ManifestInfo info;
  if (kiln::readManifest(bytes, info) != kiln::kManifestOk) return;
  request.packageName = info.packageName;
  request.versionCode = info.versionCode;
}

}  // namespace amscan
