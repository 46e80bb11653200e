// The binary AndroidManifest.xml reader over arbitrary bytes. A manifest that reads must name a
// package; one that does not must leave the output at its defaults; and the same bytes must read
// the same way twice.
#include "apk/binary_xml.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const std::span<const uint8_t> xml(data, size);
  ManifestInfo info;
  info.packageName = "stale";
  info.versionCode = 7;
  const int result = readManifest(xml, info);
  if (result == kManifestOk) {
    fuzz::check(!info.packageName.empty(), "a manifest read without a package name");
    fuzz::check(info.hasVersionCode || info.versionCode == 0, "versionCode without the attribute");
  } else {
    fuzz::check(result == kManifestNotBinaryXml || result == kManifestMalformed ||
                    result == kManifestNoPackage,
                "result code");
    fuzz::check(info.packageName.empty() && info.versionCode == 0 && !info.hasVersionCode,
                "a failed read left values behind");
  }
  ManifestInfo again;
  fuzz::check(readManifest(xml, again) == result && again.packageName == info.packageName &&
                  again.versionCode == info.versionCode,
              "the same bytes read differently");
  return 0;
}
