// Reading the one value a packet from the managed caller carries, as every entry point reads it:
// the struct under its key of a version-3 UniAttribute packet (packets.h). The bytes come from
// outside and may be anything; a packet that does not give the value leaves the caller's
// defaults. The same function serves the entry points and the fuzz targets of their inputs, so
// that what is fuzzed is what is shipped.
//
// A pure function over borrowed bytes: any number of threads may call it.
#ifndef AMSCAN_PACKETS_PACKET_VALUE_H_
#define AMSCAN_PACKETS_PACKET_VALUE_H_

#include "codec/uni_attribute.h"

#include <cstdint>
#include <span>
#include <utility>

namespace kiln {

// Reads the value under `key` of the packet `bytes` into `out`. Returns true when it was read;
// false, with `out` untouched, when any step fails: the bytes are no packet, the packet has no
// such key, the value has another shape or is cut short, or memory runs out while reading (the
// entry points take each of these as the struct's defaults, so none is told apart).
template <class T>
bool decodePacketValue(std::span<const uint8_t> bytes, const char* key, T& out) {
  try {
    UniAttribute packet;
    packet.decode(bytes);
    T value{};
    packet.get(key, value);
    out = std::move(value);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kiln

#endif  // AMSCAN_PACKETS_PACKET_VALUE_H_
