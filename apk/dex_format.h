// On-disk layout of the parts of a Dalvik executable the reader uses: the 112-byte header, the
// id tables, and the "dey" wrapper of an optimized DEX. Offsets in bytes; all numbers are
// little-endian. Private to apk/.
#ifndef AMSCAN_APK_DEX_FORMAT_H_
#define AMSCAN_APK_DEX_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace kiln::dex_format {

inline constexpr size_t kHeaderSize = 112;
inline constexpr char kMagic[] = "dex\n";  // then three version digits and a zero byte
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kVersionLength = 4;  // "035" and its zero byte
inline constexpr size_t kChecksum = 8;
inline constexpr size_t kSignature = 12;
inline constexpr size_t kSignatureSize = 20;
inline constexpr size_t kFileSize = 32;
inline constexpr size_t kHeaderSizeField = 36;
inline constexpr size_t kEndianTag = 40;
inline constexpr size_t kLinkSize = 44;
inline constexpr size_t kMapOff = 52;
inline constexpr size_t kStringIdsSize = 56;
inline constexpr size_t kStringIdsOff = 60;
inline constexpr size_t kTypeIdsSize = 64;
inline constexpr size_t kTypeIdsOff = 68;
inline constexpr size_t kProtoIdsSize = 72;
inline constexpr size_t kClassDefsSize = 96;
inline constexpr size_t kClassDefsOff = 100;
inline constexpr size_t kDataSize = 104;
inline constexpr size_t kDataOff = 108;
static_assert(kDataOff + 4 == kHeaderSize);
static_assert(kSignature + kSignatureSize == kFileSize);

inline constexpr size_t kStringIdItemSize = 4;   // u32 string_data_off
inline constexpr size_t kTypeIdItemSize = 4;     // u32 descriptor_idx
inline constexpr size_t kClassDefItemSize = 32;  // u32 class_idx first
inline constexpr size_t kMaxUlebBytes = 5;       // a 32-bit ULEB128 value
static_assert(kClassDefItemSize == 8 * 4);

inline constexpr uint32_t kEndianConstant = 0x12345678;
inline constexpr uint32_t kNoIndex = 0xffffffff;

// Optimized wrapper: "dey\n", "035\0", u32 offset of the DEX, u32 length of the DEX.
inline constexpr char kWrapperMagic[] = "dey\n";
inline constexpr size_t kWrapperDexOffset = 8;
inline constexpr size_t kWrapperDexLength = 12;
static_assert(kWrapperDexLength + 4 <= kHeaderSize);

}  // namespace kiln::dex_format

#endif  // AMSCAN_APK_DEX_FORMAT_H_
