/*
 * Finds the APK Signing Block that ends where the central directory starts and takes signer
 * certificates from it by parsing alone: digests are stepped over and no signature is verified.
 * Both entry points go from the footer to the pairs to the v2, v3 and v3.1 values, then take the
 * first certificate of the newest scheme present. findSigningBlockSigners goes on to gather the
 * distinct certificates of the other signers and lineages. The certificates handed out are views
 * into the caller's archive, which must outlive them.
 */
#include "apk/signing_block.h"

#include "apk/signing_block_format.h"
#include "base/le_cursor.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace kiln {
namespace {

namespace fmt = signing_format;

// A present scheme can have an empty value (a pair that holds nothing but its id), so presence is
// kept in flags, not read from the span's size. Such a scheme can still be the one chosen, and
// then fails as malformed instead of giving way to an older one.
struct SchemeValues {
  std::span<const uint8_t> v2, v3, v31;
  bool hasV2 = false, hasV3 = false, hasV31 = false;
};

// Where the block sits: [start, centralDirectoryOffset), checked against the archive.
// On success `pairs` views the ID-value pairs between the two size fields.
int locatePairs(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                std::span<const uint8_t>& pairs) {
  const size_t end = centralDirectoryOffset;
  // Both tests guard the subspan below, whose start would wrap if the central directory began less
  // than a footer into the archive.
  if (end > archive.size() || end < fmt::kFooterSize) return kSignerAbsent;
  uint64_t length = 0;
  const std::span<const uint8_t> footer = archive.subspan(end - fmt::kFooterSize, fmt::kFooterSize);
  const int located = signingBlockLength(footer, centralDirectoryOffset, length);
  if (located != kSignerFound) return located;
  // The stored size leaves out the leading size field, while length includes it. A stored size of
  // 100 gives a length of 108: the block starts 108 bytes before the central directory, and with a
  // 24-byte footer the pairs take 100 - 24 = 76 bytes. signingBlockLength has already ruled out
  // sizes that would make these subtractions wrap.
  const size_t blockSize = static_cast<size_t>(length) - fmt::kBlockSizeFieldSize;
  LeCursor cursor(archive.subspan(end - static_cast<size_t>(length), static_cast<size_t>(length)));
  uint64_t headerSize = 0;
  // The size stands at both ends of the block, and the two copies must agree.
  if (!cursor.u64(headerSize) || headerSize != blockSize ||
      !cursor.take(blockSize - fmt::kFooterSize, pairs)) {
    return kSigningBlockMalformed;
  }
  return kSignerFound;
}

// Walks every pair so that one that overruns the block is caught even when it follows the pair
// that is used; the first pair of each scheme id counts.
int collectSchemes(std::span<const uint8_t> pairs, SchemeValues& schemes) {
  // A block without pairs gives kSignerFound with no flag set; chooseSigner then turns that into
  // kSignerAbsent.
  LeCursor cursor(pairs);
  while (cursor.remaining() > 0) {
    uint64_t pairLength = 0;
    if (!cursor.u64(pairLength)) return kSigningBlockMalformed;
    // Tested in 64 bits before the cast below, so a huge length is not cut down where size_t is
    // narrower. The lower bound keeps the subtraction of the id size from wrapping.
    if (pairLength < fmt::kPairIdSize || pairLength > cursor.remaining()) {
      return kSigningBlockMalformed;
    }
    uint32_t id = 0;
    std::span<const uint8_t> value;
    if (!cursor.u32(id) ||
        !cursor.take(static_cast<size_t>(pairLength) - fmt::kPairIdSize, value)) {
      return kSigningBlockMalformed;
    }
    if (id == fmt::kSchemeV2Id && !schemes.hasV2) {
      schemes.v2 = value;
      schemes.hasV2 = true;
    } else if (id == fmt::kSchemeV3Id && !schemes.hasV3) {
      schemes.v3 = value;
      schemes.hasV3 = true;
    } else if (id == fmt::kSchemeV31Id && !schemes.hasV31) {
      schemes.v31 = value;
      schemes.hasV31 = true;
    }
  }
  return kSignerFound;
}

// v2, v3 and v3.1 signers all open with the signed data, and their signed data all open with the
// digests and then the certificates; what follows (SDK bounds, attributes) is not needed.
int firstCertificate(std::span<const uint8_t> schemeValue, std::span<const uint8_t>& der) {
  std::span<const uint8_t> signers, signer, signedData, digests, certificates, certificate;
  // Each level gets a fresh cursor over its own span, so an inner length cannot reach past the
  // element that encloses it.
  if (!LeCursor(schemeValue).prefixed(signers)) return kSigningBlockMalformed;
  if (!LeCursor(signers).prefixed(signer)) return kSigningBlockMalformed;
  if (!LeCursor(signer).prefixed(signedData)) return kSigningBlockMalformed;
  LeCursor signedCursor(signedData);
  if (!signedCursor.prefixed(digests) || !signedCursor.prefixed(certificates)) {
    return kSigningBlockMalformed;
  }
  if (!LeCursor(certificates).prefixed(certificate) || certificate.empty()) {
    return kSigningBlockMalformed;
  }
  der = certificate;
  return kSignerFound;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Sizes are compared first because memcmp reads a.size() bytes from both.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps one entry per distinct certificate, and the first add decides its scheme and pastSigner.
// The order of adds therefore matters: a certificate seen as a v3 signer and again under v2 stays
// listed as v3. The vector must outlive the list.
class IdentityList {
 public:
  explicit IdentityList(std::vector<BlockIdentity>& out) : out_(out) {}
  void add(SignatureScheme scheme, bool pastSigner, std::span<const uint8_t> der) {
    for (const BlockIdentity& known : out_) {
      if (sameBytes(known.der, der)) return;
    }
    out_.push_back({scheme, pastSigner, der});
  }

 private:
  std::vector<BlockIdentity>& out_;
};

// The past signers of a proof-of-rotation value: every node's certificate.
bool addLineage(std::span<const uint8_t> value, SignatureScheme scheme, IdentityList& list) {
  std::span<const uint8_t> version, node, nodeSigned, certificate;
  LeCursor cursor(value);
  if (!cursor.take(fmt::kLineageVersionSize, version)) return false;
  while (cursor.remaining() > 0) {
    if (!cursor.prefixed(node) || !LeCursor(node).prefixed(nodeSigned) ||
        !LeCursor(nodeSigned).prefixed(certificate) || certificate.empty()) {
      return false;
    }
    // Nodes added before a broken one stay in the list, even though the result is then false.
    list.add(scheme, true, certificate);
  }
  return true;
}

// v3 and v3.1 signed data: digests, certificates, SDK bounds, then the attributes.
bool addAttributes(std::span<const uint8_t> signedData, SignatureScheme scheme,
                   IdentityList& list) {
  std::span<const uint8_t> digests, certificates, bounds, attributes, attribute, value;
  LeCursor cursor(signedData);
  if (!cursor.prefixed(digests) || !cursor.prefixed(certificates) ||
      !cursor.take(fmt::kSdkBoundsSize, bounds) || !cursor.prefixed(attributes)) {
    return false;
  }
  bool sound = true;
  for (LeCursor each(attributes); each.remaining() > 0;) {
    uint32_t id = 0;
    // Without a readable length the next attribute cannot be found, so the walk ends; a broken
    // lineage merely clears sound and the walk goes on.
    if (!each.prefixed(attribute)) return false;
    LeCursor inside(attribute);
    if (!inside.u32(id) || !inside.take(inside.remaining(), value)) return false;
    // addLineage stands left of && so that it runs even when sound is already false.
    if (id == fmt::kProofOfRotationId) sound = addLineage(value, scheme, list) && sound;
  }
  return sound;
}

// Every signer of one scheme value: its first certificate and, for v3 and v3.1, its lineage.
bool addSchemeSigners(std::span<const uint8_t> schemeValue, SignatureScheme scheme,
                      IdentityList& list) {
  std::span<const uint8_t> signers, signer, signedData, digests, certificates, certificate;
  if (!LeCursor(schemeValue).prefixed(signers)) return false;
  bool sound = true;
  for (LeCursor each(signers); each.remaining() > 0;) {
    if (!each.prefixed(signer) || !LeCursor(signer).prefixed(signedData)) return false;
    LeCursor signedCursor(signedData);
    if (!signedCursor.prefixed(digests) || !signedCursor.prefixed(certificates) ||
        !LeCursor(certificates).prefixed(certificate) || certificate.empty()) {
      // The outer cursor has already moved past this whole signer, so the next one can still be
      // read.
      sound = false;
      continue;
    }
    list.add(scheme, false, certificate);
    // The certificate is added before its lineage, so a lineage that also names the current signer
    // does not mark it as past.
    if (scheme != SignatureScheme::kV2) sound = addAttributes(signedData, scheme, list) && sound;
  }
  return sound;
}

int collectPresent(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                   SchemeValues& schemes) {
  std::span<const uint8_t> pairs;
  if (int rc = locatePairs(archive, centralDirectoryOffset, pairs); rc != kSignerFound) return rc;
  return collectSchemes(pairs, schemes);
}

int chooseSigner(const SchemeValues& schemes, SignerCertificate& out) {
  SignatureScheme scheme = SignatureScheme::kNone;
  std::span<const uint8_t> value;
  // The newest scheme present wins, with no fallback: if v3.1 and v2 are both there and v3.1 is
  // malformed, the result is malformed. `out` is written only on success.
  if (schemes.hasV31) {
    scheme = SignatureScheme::kV31;
    value = schemes.v31;
  } else if (schemes.hasV3) {
    scheme = SignatureScheme::kV3;
    value = schemes.v3;
  } else if (schemes.hasV2) {
    scheme = SignatureScheme::kV2;
    value = schemes.v2;
  } else {
    return kSignerAbsent;
  }
  std::span<const uint8_t> der;
  if (int rc = firstCertificate(value, der); rc != kSignerFound) return rc;
  out.scheme = scheme;
  out.der = der;
  return kSignerFound;
}

}  // namespace

int signingBlockLength(std::span<const uint8_t> footer, uint32_t centralDirectoryOffset,
                       uint64_t& length) {
  const size_t end = centralDirectoryOffset;
  if (footer.size() != fmt::kFooterSize || end < fmt::kFooterSize) return kSignerAbsent;
  // Up to the magic, a mismatch means there is no block; once it matches, a bad size means a
  // malformed one.
  if (std::memcmp(footer.data() + fmt::kBlockSizeFieldSize, fmt::kMagic, fmt::kMagicSize) != 0) {
    return kSignerAbsent;
  }
  uint64_t footerSize = 0;
  if (!LeCursor(footer).u64(footerSize)) return kSignerAbsent;
  // The size counts the pairs and the footer; the leading size field must fit as well. Compared
  // in 64 bits so that a size of 4 GiB or more is never cut down to a plausible 32-bit one.
  if (footerSize < fmt::kFooterSize || footerSize > end - fmt::kBlockSizeFieldSize) {
    return kSigningBlockMalformed;
  }
  // The sum cannot wrap and is at most `end`: with the central directory at 1000, a stored size of
  // 992 gives 1000, a block starting at offset 0, and 993 is refused above.
  length = footerSize + fmt::kBlockSizeFieldSize;
  return kSignerFound;
}

int findSigningBlockSigners(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                            SigningBlockSigners& out) {
  SchemeValues schemes;
  if (int rc = collectPresent(archive, centralDirectoryOffset, schemes); rc != kSignerFound) {
    return rc;
  }
  // Built aside and moved out at the end, so `out` stays untouched on failure.
  SigningBlockSigners found;
  if (int rc = chooseSigner(schemes, found.signer); rc != kSignerFound) return rc;
  IdentityList list(found.identities);
  // Added first, so the chosen signer heads the identities and is never marked as past; the walks
  // below meet it again and skip it.
  list.add(found.signer.scheme, false, found.signer.der);
  bool sound = true;
  // Newest scheme first, so a certificate shared between schemes is listed under the newest that
  // yields it. Each call stands left of && so that one unreadable scheme does not keep the others
  // from being walked.
  if (schemes.hasV31) sound = addSchemeSigners(schemes.v31, SignatureScheme::kV31, list) && sound;
  if (schemes.hasV3) sound = addSchemeSigners(schemes.v3, SignatureScheme::kV3, list) && sound;
  if (schemes.hasV2) sound = addSchemeSigners(schemes.v2, SignatureScheme::kV2, list) && sound;
  found.someUnreadable = !sound;
  out = std::move(found);
  return kSignerFound;
}

int findSignerCertificate(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                          SignerCertificate& out) {
  SchemeValues schemes;
  if (int rc = collectPresent(archive, centralDirectoryOffset, schemes); rc != kSignerFound) {
    return rc;
  }
  // Makes the same choice as findSigningBlockSigners but leaves the other signers unread, so
  // damage inside them is not reported.
  return chooseSigner(schemes, out);
}

}  // namespace kiln
