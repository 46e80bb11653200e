// The package name and version code of an opened package, read from its binary
// AndroidManifest.xml, as the managed caller takes them from the system for a scan request.
// Library-internal; a pure function of the archive, any thread.
#ifndef AMSCAN_API_PACKAGE_IDENTITY_H_
#define AMSCAN_API_PACKAGE_IDENTITY_H_

#include "apk/zip_reader.h"
#include "packets/packets.h"

namespace amscan {

// Sets request.packageName and request.versionCode from the manifest of `zip`; leaves them
// empty and 0 when there is none, or it is larger than a manifest can be, or it does not read.
// `unknownAsStored` reads an entry of an unknown compression method as stored, as Android 9 and
// later do.
void readPackageIdentity(const kiln::ZipReader& zip, bool unknownAsStored, kiln::ApkKey& request);

}  // namespace amscan

#endif  // AMSCAN_API_PACKAGE_IDENTITY_H_
