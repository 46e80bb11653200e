// Reading the package name and version code out of a package's AndroidManifest.xml, which build
// tools store as Android binary XML: a chain of chunks (a string pool in UTF-8 or UTF-16, a
// resource map giving the attribute resource id of the first strings, then the element tree as
// start/end element chunks with typed attribute values).
//
// As on the device, the string pool and resource map in force are the last of each before the
// first node chunk. The reader looks only at the root element, which must be <manifest>: its
// "package" attribute (no namespace) and its android:versionCode, recognised by the resource id
// 0x0101021b when the file has a resource map and by the name "versionCode" when it has none.
// Every offset, count and length is checked against the bytes it points into; nothing is
// allocated beyond what the input could hold. Pure function over borrowed bytes: any number of
// threads may call it.
#ifndef AMSCAN_APK_BINARY_XML_H_
#define AMSCAN_APK_BINARY_XML_H_

#include <cstdint>
#include <span>
#include <string>

namespace kiln {

inline constexpr int kManifestOk = 0;
inline constexpr int kManifestNotBinaryXml = -1;  // the first chunk is not an XML document
inline constexpr int kManifestMalformed = -2;     // a chunk, the string pool or a value is damaged
inline constexpr int kManifestNoPackage = -3;     // root is not <manifest>, or has no package name

inline constexpr uint32_t kVersionCodeResourceId = 0x0101021b;

struct ManifestInfo {
  std::string packageName;  // UTF-8
  int32_t versionCode = 0;  // 0 when the attribute is absent
  bool hasVersionCode = false;
};

// Fills `out` from the binary manifest `xml`. Returns kManifestOk; kManifestNotBinaryXml;
// kManifestMalformed; kManifestNoPackage. A versionCode that is neither an integer value nor a
// string of decimal digits within int32 gives kManifestMalformed. On any failure `out` is reset to
// its defaults (empty name, 0).
int readManifest(std::span<const uint8_t> xml, ManifestInfo& out);

}  // namespace kiln

#endif  // AMSCAN_APK_BINARY_XML_H_
