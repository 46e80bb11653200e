// A whole scan of arbitrary package bytes: the bytes are the package file (a memory file the
// request names), scanned with no certificate digest in the request (so the signature is read)
// against a database with every rule kind. The request is made from the package the way
// `amscan scan` makes it (name and version from its binary manifest).
#include "cli/package_request.h"
#include "packets/packets.h"
#include "tools/fixtures/test_files.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/scan_world.h"
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const fuzz::ScanWorld& world = fuzz::ScanWorld::instance();
  const int fd = fixtures::memoryFile({data, size});
  if (fd < 0) return 0;
  // A request of its own fields matches nothing: the package alone decides the verdict.
  ApkKey request;
  request.packageName = "org.plain.app";
  request.apkPath = fuzz::descriptorPath(fd);
  std::string warning, error;
  ApkKey fromTool;
  const int built = buildPackageRequest(request.apkPath, true, fromTool, warning, error);
  fuzz::check(built == kRequestOk || built == kRequestNotApk, "request result");
  if (built == kRequestOk) {
    fuzz::check(fromTool.apkPath == request.apkPath && fromTool.certMd5.empty() &&
                    fromTool.apkSize == static_cast<int32_t>(size),
                "the tool's request");
    request = fromTool;
  } else {
    fuzz::check(!error.empty(), "a refused package without a reason");
  }
  AvScanResult result;
  fuzz::check(world.scanner().scanPackage(request, result) == 0, "scanPackage result");
  world.checkVerdict(request, result);
  ::close(fd);
  return 0;
}
