// On-disk layout of the zip records the reader uses: the local file header, the central directory
// file header and the end-of-central-directory record. Offsets are from the start of each record;
// all numbers are little-endian and may sit at unaligned positions. Private to apk/.
#ifndef AMSCAN_APK_ZIP_FORMAT_H_
#define AMSCAN_APK_ZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace kiln::zip_format {

inline constexpr uint32_t kLocalSignature = 0x04034b50;
inline constexpr uint32_t kCentralSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;

// Local file header: 30 fixed bytes, then the name and the extra field, then the data.
inline constexpr size_t kLocalFixedSize = 30;
inline constexpr size_t kLocalNameLength = 26;
inline constexpr size_t kLocalExtraLength = 28;
static_assert(kLocalExtraLength + 2 == kLocalFixedSize);

// Central directory file header: 46 fixed bytes, then name, extra field and comment.
inline constexpr size_t kCentralFixedSize = 46;
inline constexpr size_t kCentralMethod = 10;
inline constexpr size_t kCentralCrc = 16;
inline constexpr size_t kCentralCompressedSize = 20;
inline constexpr size_t kCentralUncompressedSize = 24;
inline constexpr size_t kCentralNameLength = 28;
inline constexpr size_t kCentralExtraLength = 30;
inline constexpr size_t kCentralCommentLength = 32;
inline constexpr size_t kCentralLocalOffset = 42;
static_assert(kCentralLocalOffset + 4 == kCentralFixedSize);

// End of central directory: 22 fixed bytes, then the archive comment.
inline constexpr size_t kEndFixedSize = 22;
inline constexpr size_t kEndEntryCount = 8;
inline constexpr size_t kEndDirectoryOffset = 16;
static_assert(kEndDirectoryOffset + 4 + 2 == kEndFixedSize);

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

}  // namespace kiln::zip_format

#endif  // AMSCAN_APK_ZIP_FORMAT_H_
