// On-disk layout of the APK Signing Block, the container Android's v2, v3 and v3.1 signature
// schemes put between the last zip entry and the central directory:
//
//   u64 blockSize                 (bytes that follow this field, footer included)
//   { u64 pairLength; u32 id; u8 value[pairLength - 4]; } ...
//   u64 blockSize                 (same value again)
//   u8  magic[16] = "APK Sig Block 42"
//
// A scheme value is a u32-length-prefixed sequence of u32-length-prefixed signers. A signer opens
// with its u32-length-prefixed signed data, which opens with the u32-length-prefixed digests and
// then the u32-length-prefixed certificates, each one u32-length-prefixed DER X.509. All numbers
// are little-endian. Private to apk/.
#ifndef AMSCAN_APK_SIGNING_BLOCK_FORMAT_H_
#define AMSCAN_APK_SIGNING_BLOCK_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace kiln::signing_format {

inline constexpr char kMagic[] = "APK Sig Block 42";
inline constexpr size_t kMagicSize = sizeof(kMagic) - 1;
static_assert(kMagicSize == 16);

inline constexpr size_t kBlockSizeFieldSize = 8;
inline constexpr size_t kFooterSize = kBlockSizeFieldSize + kMagicSize;
static_assert(kFooterSize == 24);

inline constexpr size_t kPairLengthSize = 8;
inline constexpr size_t kPairIdSize = 4;
static_assert(kPairLengthSize == sizeof(uint64_t) && kPairIdSize == sizeof(uint32_t));

// Every nested sequence and item inside a scheme value carries this prefix.
inline constexpr size_t kLengthPrefixSize = 4;
static_assert(kLengthPrefixSize == sizeof(uint32_t));

// v3 and v3.1 signers follow their signed data with u32 minSdk, u32 maxSdk, the signatures and
// the public key; their signed data follows the certificates with u32 minSdk, u32 maxSdk and a
// length-prefixed sequence of length-prefixed attributes { u32 id; u8 value[]; }. The
// proof-of-rotation attribute holds u32 version and then length-prefixed nodes, oldest signer
// first, each opening with its length-prefixed signed data, which opens with the node's
// length-prefixed DER certificate.
inline constexpr uint32_t kProofOfRotationId = 0x3ba06f8c;
inline constexpr size_t kSdkBoundsSize = 8;
inline constexpr size_t kLineageVersionSize = 4;

inline constexpr uint32_t kSchemeV2Id = 0x7109871a;
inline constexpr uint32_t kSchemeV3Id = 0xf05368c0;
inline constexpr uint32_t kSchemeV31Id = 0x1b93ad61;

}  // namespace kiln::signing_format

#endif  // AMSCAN_APK_SIGNING_BLOCK_FORMAT_H_
