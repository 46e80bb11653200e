// The package's name and version code as its AndroidManifest.xml states them, read from an open
// archive. Pure function over the archive; any thread, on distinct outputs.
#ifndef AMSCAN_APK_PACKAGE_MANIFEST_H_
#define AMSCAN_APK_PACKAGE_MANIFEST_H_

#include "apk/binary_xml.h"
#include "apk/zip_reader.h"

#include <string>

namespace kiln {

// Real manifests are a few kilobytes; a larger entry is not extracted for its two fields.
inline constexpr uint32_t kMaxManifestBytes = 16u * 1024 * 1024;

// Fills `info` from the archive's AndroidManifest.xml (extracted as `unknownAsStored` says for an
// entry of an unknown method). Returns true; or false with `info` untouched and `problem` saying
// why for people ("no AndroidManifest.xml", "AndroidManifest.xml cannot be read: ...").
bool readPackageManifest(const ZipReader& zip, bool unknownAsStored, ManifestInfo& info,
                         std::string& problem);

}  // namespace kiln

#endif  // AMSCAN_APK_PACKAGE_MANIFEST_H_
