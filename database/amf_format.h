// Byte layout of the database file header. All words are little-endian.
#ifndef AMSCAN_DATABASE_AMF_FORMAT_H_
#define AMSCAN_DATABASE_AMF_FORMAT_H_

#include <cstddef>

namespace kiln::amf_format {

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kFormatVersionOffset = 4;
// The 16 reserved bytes cover offsets 8 to 23, between the two version words.
inline constexpr size_t kReservedOffset = 8;
inline constexpr size_t kReservedSize = 16;
inline constexpr size_t kDataVersionOffset = 24;
inline constexpr size_t kWordSize = 4;
inline constexpr size_t kHeaderSize = 28;

// Each field must start where the previous one ends: 0+4=4, 4+4=8, 8+16=24, and 24+4=28 for the
// whole header. Resizing a field without moving the later ones stops the build.
static_assert(kFormatVersionOffset == kMagicOffset + kMagicSize);
static_assert(kReservedOffset == kFormatVersionOffset + kWordSize);
static_assert(kDataVersionOffset == kReservedOffset + kReservedSize);
static_assert(kHeaderSize == kDataVersionOffset + kWordSize);

}  // namespace kiln::amf_format

#endif  // AMSCAN_DATABASE_AMF_FORMAT_H_
