// Finds the signer certificate of a package signed with APK Signature Scheme v2, v3 or v3.1, in
// the APK Signing Block that sits right in front of the zip central directory:
// findSignerCertificate where it lies, findSigningBlockSigners which signers verify.
//
// The block is attacker-controlled: every length is checked against the bytes its parent still
// holds and nothing is read outside `archive`. findSignerCertificate allocates nothing;
// findSigningBlockSigners allocates one small record per certificate it lists. The functions keep
// no state; any thread may call them at any time.
#ifndef AMSCAN_APK_SIGNING_BLOCK_H_
#define AMSCAN_APK_SIGNING_BLOCK_H_

#include <cstdint>
#include <span>
#include <vector>

namespace kiln {

enum class SignatureScheme { kNone, kV1, kV2, kV3, kV31 };

struct SignerCertificate {
  SignatureScheme scheme = SignatureScheme::kNone;
  std::span<const uint8_t> der;
};

// The SDK a signer is chosen for unless the caller names another: the newest Android release
// this code knows (Android 15).
inline constexpr uint32_t kNewestKnownSdk = 35;

// The first release whose devices verify each scheme of the block: an older device does not look
// for it (v2: Android 7.0, v3: Android 9, v3.1: Android 13); below v2 only v1 counts.
inline constexpr uint32_t kFirstSdkOfV2 = 24;
inline constexpr uint32_t kFirstSdkOfV3 = 28;
inline constexpr uint32_t kFirstSdkOfV31 = 33;

// Whether a device of `sdk` verifies `scheme` (v1 always).
bool sdkKnowsScheme(uint32_t sdk, SignatureScheme scheme);

// Results of findSignerCertificate.
inline constexpr int kSignerFound = 0;
inline constexpr int kSignerAbsent = -1;
inline constexpr int kSigningBlockMalformed = -2;

// The length of the block whose footer is `footer` (the 24 bytes that end at
// `centralDirectoryOffset`), both size fields included, so that the block is the `length` bytes in
// front of the directory. kSignerFound with `length` set; kSignerAbsent when `footer` is not 24
// bytes holding the magic, or the offset is below 24; kSigningBlockMalformed when the size does
// not fit in front of the directory. Handing those `length` bytes alone to findSignerCertificate,
// with centralDirectoryOffset = length, gives what handing it the whole archive gives.
int signingBlockLength(std::span<const uint8_t> footer, uint32_t centralDirectoryOffset,
                       uint64_t& length);

// archive: the package's bytes from its start (or the block alone, see signingBlockLength);
// centralDirectoryOffset: the central directory offset from the end-of-central-directory record.
//
// The pairs are walked in order as the platform walks them: the first pair of each id counts, and
// a pair whose length does not fit ends the walk (dropping itself and what follows, not the
// schemes before it). A v3 or v3.1 signer serves `targetSdk` when its SDK range, read before its
// signed data, holds it; one that does not is passed over unread. Of the schemes present that a
// device of `targetSdk` verifies (sdkKnowsScheme), v3.1 is taken when one of its signers serves
// the target, else v3 likewise, else v2; from its value, the first such signer's first
// certificate (v2: the first signer's). A v3 value that the target verifies but none of whose
// signers serves it takes nothing, as a device of that SDK refuses the package.
//
// Returns kSignerFound (0) with `out` set: out.scheme is kV2, kV3 or kV31 and out.der views the
// certificate's DER bytes inside `archive`, so `archive` must outlive every use of out.der.
// Returns kSignerAbsent (-1) when no block magic ends at centralDirectoryOffset (also when that
// offset lies past the end of `archive`), when a well-formed block holds no v2, v3 or v3.1
// pair with a signer serving the target, or when the target verifies none of its schemes. Returns
// kSigningBlockMalformed (-2) when the magic is there but the block is not sound: the two size
// fields disagree or do not fit in front of the central directory, a pair that does not fit comes
// before any scheme, a nested length of the chosen scheme runs past its parent, or the chosen
// scheme holds no signer or no certificate. `out` is left unchanged on every failure.
int findSignerCertificate(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                          SignerCertificate& out, uint32_t targetSdk = kNewestKnownSdk);

// One certificate that signs the package in the block: the first certificate of a v2, v3 or
// v3.1 signer, or a past signer of a v3 / v3.1 proof-of-rotation lineage.
struct BlockIdentity {
  SignatureScheme scheme = SignatureScheme::kNone;
  bool pastSigner = false;  // from a lineage, not the signer itself
  std::span<const uint8_t> der;
  // The SDK range of a v3 or v3.1 signer (of a past signer: its signer's); 0 and 0 for v2.
  uint32_t minSdk = 0;
  uint32_t maxSdk = 0;
  // A signer: the signature of its strongest supported algorithm over its signed data verifies
  // with its public key, which is its first certificate's key. A past signer: its signer is
  // verified and every node of the lineage is signed by the node before it, the last node being
  // the signer.
  bool verified = false;
};

struct SigningBlockSigners {
  // The first verified signer of v3.1, else v3, else v2, of the schemes and signers that serve the
  // target SDK: the certificate the package is signed with. scheme is kNone when none verifies.
  SignerCertificate signer;
  uint32_t signerMinSdk = 0;  // its SDK range (v3, v3.1)
  uint32_t signerMaxSdk = 0;
  // The newest scheme a device of the target verifies is v3 and none of its signers serves the
  // target: that device refuses the package (it does not fall back to v2 or v1), and no signer
  // is taken.
  bool refusesTarget = false;
  // Every signer certificate of every v2, v3 and v3.1 pair the block holds (the first pair of
  // each id) with the past signers of their lineages, verified or not, each DER once (verified
  // when any of its places verifies); signer.der first when set.
  std::vector<BlockIdentity> identities;
  // A signer or lineage other than the chosen certificate could not be read, or a pair that
  // does not fit ended the walk; what could be read is listed. v3 and v3.1 signers that do not
  // serve the target are passed over, unread and unlisted; the signers of the schemes a device
  // of the target does not verify are listed (they sign for other devices) but never taken.
  bool someUnreadable = false;
};

// The block read as findSignerCertificate reads it (the same result code, except that a block
// whose schemes the target does not verify still gives kSignerFound, with no signer taken), and
// on kSignerFound every identity of the block, each signature verified through libcrypto. `out` is
// replaced on kSignerFound and left unchanged otherwise; its views point into `archive`. The
// digests of the package's contents are not checked: they do not decide who signed.
int findSigningBlockSigners(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                            SigningBlockSigners& out, uint32_t targetSdk = kNewestKnownSdk);

}  // namespace kiln

#endif  // AMSCAN_APK_SIGNING_BLOCK_H_
