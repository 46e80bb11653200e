// Little-endian loads and stores of fixed-width unsigned integers at a raw pointer, for places
// whose bounds are fixed by construction (a header array, a cipher block of known length, an MD5
// block). Untrusted input of any length goes through LeReader or LeCursor instead, which check
// every read. Pure functions; any thread.
#ifndef AMSCAN_BASE_LITTLE_ENDIAN_H_
#define AMSCAN_BASE_LITTLE_ENDIAN_H_

#include <cstdint>

namespace kiln {

// `p` must point at 2, 4 or 8 readable (or writable) bytes.
inline uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t loadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(loadLe32(p + 4)) << 32 | loadLe32(p);
}

inline void storeLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void storeLe32(uint8_t* p, uint32_t value) {
  storeLe16(p, static_cast<uint16_t>(value));
  storeLe16(p + 2, static_cast<uint16_t>(value >> 16));
}

inline void storeLe64(uint8_t* p, uint64_t value) {
  storeLe32(p, static_cast<uint32_t>(value));
  storeLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace kiln

#endif  // AMSCAN_BASE_LITTLE_ENDIAN_H_
