// A whole scan of arbitrary package bytes: the bytes are the package file (a memory file the
// request names), scanned with no certificate digest in the request (so the signature is read)
// against a database with every rule kind.
#include "packets/packets.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/scan_world.h"
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const fuzz::ScanWorld& world = fuzz::ScanWorld::instance();
  const int fd = fuzz::memoryFile({data, size}, false);
  if (fd < 0) return 0;
  // A request of its own fields matches nothing: the package alone decides the verdict.
  ApkKey request;
  request.packageName = "org.plain.app";
  request.apkPath = fuzz::descriptorPath(fd);
  AvScanResult result;
  fuzz::check(world.scanner().scanPackage(request, result) == 0, "scanPackage result");
  world.checkVerdict(request, result);
  ::close(fd);
  return 0;
}
