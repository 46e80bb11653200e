// The v1 signature block: the input is the PKCS#7 (DER) content of META-INF/CERT.RSA (beside its
// CERT.SF) in a package
// built around it, read through ApkFile::certificateMd5 as a scan does. A digest found must be 32
// upper-case hexadecimal digits; a failure must leave the output untouched.
#include "apk/apk_file.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiln {
namespace {

bool isUpperHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  fixtures::ZipBuilder builder;
  builder.addStored("AndroidManifest.xml", "manifest");
  builder.addStored("META-INF/CERT.SF", "Signature-Version: 1.0\r\n");
  builder.addStored("META-INF/CERT.RSA", fixtures::Bytes(data, data + size));
  const fixtures::Bytes package = builder.build();
  const int fd = fixtures::memoryFileEndingOnPage({package.data(), package.size()});
  if (fd < 0) return 0;
  ApkFile apk{ApkOptions()};
  fuzz::check(apk.openFd(fd) == kApkOk, "the built package does not open");
  std::string md5 = "unchanged";
  const int result = apk.certificateMd5(md5);
  if (result == kApkOk) {
    fuzz::check(md5.size() == 32 && isUpperHex(md5), "digest text");
  } else {
    // A block whose SignerInfos name certificates but verify nothing gives no signer.
    fuzz::check(result == kItemAbsent || result == kApkFailed || result == kNoMemory,
                "result code");
    fuzz::check(md5 == "unchanged", "output changed on failure");
  }
  return 0;
}
