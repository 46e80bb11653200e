// The scan request: the input is the "ak" packet, decoded by decodePacketValue as the scan entry
// point decodes it (a packet that does not decode is a request at its defaults), scanned against
// a database with every rule kind, and the verdict put under "qsr" and read back. A request that
// names a package scans the sample package instead: a fuzzed path must not reach the machine's
// own files.
#include "codec/uni_attribute.h"
#include "packets/packet_value.h"
#include "packets/packets.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/scan_world.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const fuzz::ScanWorld& world = fuzz::ScanWorld::instance();
  ApkKey request;
  decodePacketValue({data, size}, kApkKeyKey, request);
  if (!request.apkPath.empty()) request.apkPath = world.packagePath();
  AvScanResult result;
  fuzz::check(world.scanner().scanPackage(request, result) == 0, "scanPackage result");
  world.checkVerdict(request, result);

  UniAttribute out;
  out.put(kScanResultKey, result);
  const Bytes encoded = out.encode();
  UniAttribute back;
  back.decode(encoded);
  AvScanResult again;
  back.get(kScanResultKey, again);
  fuzz::check(again == result, "the verdict packet does not read back");
  return 0;
}
