#include "apk/signing_block.h"

#include "apk/signature_check.h"
#include "apk/signing_block_format.h"
#include "base/le_cursor.h"
#include "crypto/der_reader.h"
#include "crypto/x509_certificate.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

namespace kiln {
namespace {

namespace fmt = signing_format;

struct SchemeValues {
  std::span<const uint8_t> v2, v3, v31;
  bool hasV2 = false, hasV3 = false, hasV31 = false;
  bool truncated = false;  // a pair that does not fit ended the walk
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

// The pairs in order, as the platform walks them looking for a scheme id: the first pair of each
// id counts, and a pair whose length does not fit ends the walk, so that it drops itself and
// what follows but not a scheme found before it. kSigningBlockMalformed when such a pair ends the
// walk before any scheme was found.
int collectSchemes(std::span<const uint8_t> pairs, SchemeValues& schemes) {
  LeCursor cursor(pairs);
  while (cursor.remaining() > 0) {
    uint64_t pairLength = 0;
    uint32_t id = 0;
    std::span<const uint8_t> value;
    if (!cursor.u64(pairLength) || pairLength < fmt::kPairIdSize ||
        pairLength > cursor.remaining() || !cursor.u32(id) ||
        !cursor.take(static_cast<size_t>(pairLength) - fmt::kPairIdSize, value)) {
      schemes.truncated = true;
      break;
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
  const bool any = schemes.hasV2 || schemes.hasV3 || schemes.hasV31;
  return schemes.truncated && !any ? kSigningBlockMalformed : kSignerFound;
}

struct SdkRange {
  uint32_t minSdk = 0, maxSdk = 0;
};

// A v3 or v3.1 signer serves the devices of its SDK range, which follows its signed data; one
// whose range leaves out the target is passed over before its signed data is read. False when
// the signer is too short for its range.
bool servesTarget(std::span<const uint8_t> signer, uint32_t targetSdk, bool& serves,
                  SdkRange& range) {
  std::span<const uint8_t> signedData;
  LeCursor cursor(signer);
  if (!cursor.prefixed(signedData) || !cursor.u32(range.minSdk) || !cursor.u32(range.maxSdk)) {
    return false;
  }
  serves = range.minSdk <= targetSdk && targetSdk <= range.maxSdk;
  return true;
}

// v2, v3 and v3.1 signers all open with the signed data, and their signed data all open with the
// digests and then the certificates; what follows (SDK bounds, attributes) is not needed.
int signerCertificate(std::span<const uint8_t> signer, std::span<const uint8_t>& der) {
  std::span<const uint8_t> signedData, digests, certificates, certificate;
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

// The first signer's first certificate; with `targetSdk` (v3, v3.1), of the first signer that
// serves it, kSignerAbsent when none does.
int firstCertificate(std::span<const uint8_t> schemeValue, bool bySdk, uint32_t targetSdk,
                     std::span<const uint8_t>& der) {
  std::span<const uint8_t> signers, signer;
  if (!LeCursor(schemeValue).prefixed(signers)) return kSigningBlockMalformed;
  LeCursor each(signers);
  if (!bySdk) {
    if (!each.prefixed(signer)) return kSigningBlockMalformed;
    return signerCertificate(signer, der);
  }
  bool any = false;
  while (each.remaining() > 0) {
    bool serves = false;
    SdkRange range;
    if (!each.prefixed(signer) || !servesTarget(signer, targetSdk, serves, range)) {
      return kSigningBlockMalformed;
    }
    any = true;
    if (serves) return signerCertificate(signer, der);
  }
  return any ? kSignerAbsent : kSigningBlockMalformed;
}

class IdentityList {
 public:
  explicit IdentityList(std::vector<BlockIdentity>& out) : out_(out) {}
  // A certificate listed unverified and then found verified is kept where it was, verified.
  void add(SignatureScheme scheme, bool pastSigner, std::span<const uint8_t> der, SdkRange range,
           bool verified) {
    for (BlockIdentity& known : out_) {
      if (!sameBytes(known.der, der)) continue;
      if (verified && !known.verified) {
        known = {scheme, pastSigner, der, range.minSdk, range.maxSdk, true};
      }
      return;
    }
    out_.push_back({scheme, pastSigner, der, range.minSdk, range.maxSdk, verified});
  }

 private:
  std::vector<BlockIdentity>& out_;
};

// A sequence of length-prefixed { u32 algorithm id; length-prefixed bytes } records, as the
// digests and the signatures of a signer are.
bool algorithmRecords(std::span<const uint8_t> sequence, std::vector<uint32_t>& ids,
                      std::vector<std::span<const uint8_t>>& values) {
  for (LeCursor each(sequence); each.remaining() > 0;) {
    std::span<const uint8_t> record, value;
    uint32_t id = 0;
    if (!each.prefixed(record)) return false;
    LeCursor inside(record);
    if (!inside.u32(id) || !inside.prefixed(value)) return false;
    ids.push_back(id);
    values.push_back(value);
  }
  return true;
}

// Of two supported methods, whether `a` is the stronger, as the platform picks the one it
// verifies: SHA-512 before SHA-256, chunked digests before verity ones.
bool stronger(const SignatureMethod& a, const SignatureMethod& b) {
  if (a.sha512 != b.sha512) return a.sha512;
  return !a.verity && b.verity;
}

// The signature of the strongest supported algorithm over `signedData` verifies with the key of
// `keyInfo`. No supported algorithm verifies nothing.
bool strongestVerifies(std::span<const uint8_t> keyInfo, std::span<const uint8_t> signedData,
                       const std::vector<uint32_t>& ids,
                       const std::vector<std::span<const uint8_t>>& signatures) {
  std::optional<size_t> best;
  SignatureMethod bestMethod;
  for (size_t i = 0; i < ids.size(); ++i) {
    SignatureMethod method;
    if (!blockSignatureMethod(ids[i], method)) continue;
    if (!best || stronger(method, bestMethod)) {
      best = i;
      bestMethod = method;
    }
  }
  return best && verifySignature(keyInfo, bestMethod, signedData, signatures[*best]);
}

// One signer, verified as the platform verifies it: the signature of its strongest supported
// algorithm over its signed data verifies with its public key, the signed data lists digests of
// the same algorithms in the same order, the key is its first certificate's byte for byte, and (v3,
// v3.1) the SDK bounds of the signer are those of its signed data.
bool signerVerifies(std::span<const uint8_t> signer, bool v3, std::span<const uint8_t> certificate) {
  std::span<const uint8_t> signedData, outerBounds, innerBounds, signatures, publicKey, digests,
      certificates;
  LeCursor cursor(signer);
  if (!cursor.prefixed(signedData) || (v3 && !cursor.take(fmt::kSdkBoundsSize, outerBounds)) ||
      !cursor.prefixed(signatures) || !cursor.prefixed(publicKey)) {
    return false;
  }
  LeCursor inner(signedData);
  if (!inner.prefixed(digests) || !inner.prefixed(certificates) ||
      (v3 &&
       (!inner.take(fmt::kSdkBoundsSize, innerBounds) || !sameBytes(innerBounds, outerBounds)))) {
    return false;
  }
  std::vector<uint32_t> digestIds, signatureIds;
  std::vector<std::span<const uint8_t>> digestValues, signatureValues;
  if (!algorithmRecords(digests, digestIds, digestValues) ||
      !algorithmRecords(signatures, signatureIds, signatureValues) || signatureIds.empty() ||
      digestIds != signatureIds) {
    return false;
  }
  // The key must be the certificate's byte for byte, as the platform compares the encoded keys;
  // comparing bytes also spares decoding the certificate.
  if (!sameBytes(certificateKeyInfo(certificate), publicKey)) return false;
  return strongestVerifies(publicKey, signedData, signatureIds, signatureValues);
}

// One node of a proof-of-rotation lineage: { length-prefixed signed data { length-prefixed
// certificate; u32 algorithm id }; u32 flags; u32 algorithm id; length-prefixed signature }. The
// signature is the previous node's over the signed data, made with the algorithm the previous
// node names outside its signed data (the one its key signs the next node with), which the signed
// data names again.
struct LineageNode {
  std::span<const uint8_t> signedData, certificate, signature;
  uint32_t signedAlgorithm = 0, algorithm = 0;
};

bool readNode(std::span<const uint8_t> node, LineageNode& out) {
  LeCursor cursor(node);
  uint32_t flags = 0;
  if (!cursor.prefixed(out.signedData) || !cursor.u32(flags) || !cursor.u32(out.algorithm) ||
      !cursor.prefixed(out.signature)) {
    return false;
  }
  LeCursor inner(out.signedData);
  return inner.prefixed(out.certificate) && !out.certificate.empty() &&
         inner.u32(out.signedAlgorithm);
}

// Every node signed by the one before it, the last node being the signer itself.
bool lineageVerifies(const std::vector<LineageNode>& nodes, std::span<const uint8_t> signer) {
  if (nodes.empty() || !sameBytes(nodes.back().certificate, signer)) return false;
  for (size_t i = 1; i < nodes.size(); ++i) {
    const LineageNode& previous = nodes[i - 1];
    const LineageNode& node = nodes[i];
    SignatureMethod method;
    CertificateFields fields;
    if (node.signedAlgorithm != previous.algorithm ||
        !blockSignatureMethod(previous.algorithm, method) ||
        !readCertificateFields(previous.certificate, fields) ||
        !verifySignature(fields.subjectPublicKeyInfo, method, node.signedData, node.signature)) {
      return false;
    }
  }
  return true;
}

// The past signers of a proof-of-rotation value: every node's certificate, verified when the
// signer is and the whole lineage is (a broken link leaves no past signer that consented).
bool addLineage(std::span<const uint8_t> value, SignatureScheme scheme,
                std::span<const uint8_t> signer, SdkRange range, bool signerVerified,
                IdentityList& list) {
  std::span<const uint8_t> version, node;
  std::vector<LineageNode> nodes;
  LeCursor cursor(value);
  if (!cursor.take(fmt::kLineageVersionSize, version)) return false;
  while (cursor.remaining() > 0) {
    LineageNode read;
    if (!cursor.prefixed(node) || !readNode(node, read)) return false;
    nodes.push_back(read);
  }
  const bool verified = signerVerified && lineageVerifies(nodes, signer);
  for (const LineageNode& each : nodes) list.add(scheme, true, each.certificate, range, verified);
  return true;
}

// v3 and v3.1 signed data: digests, certificates, SDK bounds, then the attributes.
bool addAttributes(std::span<const uint8_t> signedData, SignatureScheme scheme,
                   std::span<const uint8_t> signer, SdkRange range, bool signerVerified,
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
    if (!each.prefixed(attribute)) return false;
    LeCursor inside(attribute);
    if (!inside.u32(id) || !inside.take(inside.remaining(), value)) return false;
    if (id == fmt::kProofOfRotationId) {
      sound = addLineage(value, scheme, signer, range, signerVerified, list) && sound;
    }
  }
  return sound;
}

// Every signer of one scheme value that serves the target: its first certificate and, for v3
// and v3.1, its lineage, each with whether it verifies. The first verified signer goes to
// `chosen` when it is unset and a device of the target verifies the scheme.
bool addSchemeSigners(std::span<const uint8_t> schemeValue, SignatureScheme scheme,
                      uint32_t targetSdk, IdentityList& list,
                      SigningBlockSigners& chosen) {
  std::span<const uint8_t> signers, signer, signedData, digests, certificates, certificate;
  if (!LeCursor(schemeValue).prefixed(signers)) return false;
  const bool v3 = scheme != SignatureScheme::kV2;
  const bool choosable = sdkKnowsScheme(targetSdk, scheme);
  bool sound = true;
  for (LeCursor each(signers); each.remaining() > 0;) {
    if (!each.prefixed(signer)) return false;
    bool serves = true;
    SdkRange range;
    if (v3 && !servesTarget(signer, targetSdk, serves, range)) return false;
    if (!serves) continue;
    if (!LeCursor(signer).prefixed(signedData)) return false;
    LeCursor signedCursor(signedData);
    if (!signedCursor.prefixed(digests) || !signedCursor.prefixed(certificates) ||
        !LeCursor(certificates).prefixed(certificate) || certificate.empty()) {
      sound = false;
      continue;
    }
    const bool verified = signerVerifies(signer, v3, certificate);
    list.add(scheme, false, certificate, range, verified);
    if (verified && choosable && chosen.signer.scheme == SignatureScheme::kNone) {
      chosen.signer = {scheme, certificate};
      chosen.signerMinSdk = range.minSdk;
      chosen.signerMaxSdk = range.maxSdk;
    }
    if (v3) sound = addAttributes(signedData, scheme, certificate, range, verified, list) && sound;
  }
  return sound;
}

int collectPresent(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                   SchemeValues& schemes) {
  std::span<const uint8_t> pairs;
  if (int rc = locatePairs(archive, centralDirectoryOffset, pairs); rc != kSignerFound) return rc;
  return collectSchemes(pairs, schemes);
}

// Of the schemes a device of the target verifies, v3.1 when one of its signers serves the
// target, else v3, else v2. The first scheme whose value is not sound decides the result first,
// as the platform stops there. A v3 value without a signer for the target ends the choice too:
// the platform then refuses the package rather than fall back to v2 (`refuses` set). A sound
// block with no signer taken gives kSignerFound with out.scheme kNone.
int chooseSigner(const SchemeValues& schemes, uint32_t targetSdk, SignerCertificate& out,
                 bool& refuses) {
  refuses = false;
  const struct {
    bool present;
    std::span<const uint8_t> value;
    SignatureScheme scheme;
  } inOrder[] = {{schemes.hasV31, schemes.v31, SignatureScheme::kV31},
                 {schemes.hasV3, schemes.v3, SignatureScheme::kV3},
                 {schemes.hasV2, schemes.v2, SignatureScheme::kV2}};
  bool unknownToTarget = false;
  for (const auto& each : inOrder) {
    if (!each.present) continue;
    std::span<const uint8_t> der;
    const bool bySdk = each.scheme != SignatureScheme::kV2;
    const int rc = firstCertificate(each.value, bySdk, targetSdk, der);
    const bool known = sdkKnowsScheme(targetSdk, each.scheme);
    if (rc == kSignerAbsent && known && each.scheme == SignatureScheme::kV3) {
      refuses = true;
      out = {};
      return kSignerFound;
    }
    if (rc == kSignerAbsent) continue;
    if (rc != kSignerFound) return rc;
    if (!known) {
      unknownToTarget = true;
      continue;
    }
    out = {each.scheme, der};
    return kSignerFound;
  }
  if (!unknownToTarget) return kSignerAbsent;
  out = {};
  return kSignerFound;
}

}  // namespace

bool sdkKnowsScheme(uint32_t sdk, SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::kV2:
      return sdk >= kFirstSdkOfV2;
    case SignatureScheme::kV3:
      return sdk >= kFirstSdkOfV3;
    case SignatureScheme::kV31:
      return sdk >= kFirstSdkOfV31;
    case SignatureScheme::kV1:
      return true;
    case SignatureScheme::kNone:
      return false;
  }
  return false;
}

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
                            SigningBlockSigners& out, uint32_t targetSdk) {
  SchemeValues schemes;
  if (int rc = collectPresent(archive, centralDirectoryOffset, schemes); rc != kSignerFound) {
    return rc;
  }
  SignerCertificate read;
  bool refuses = false;
  if (int rc = chooseSigner(schemes, targetSdk, read, refuses); rc != kSignerFound) return rc;
  SigningBlockSigners found;
  found.refusesTarget = refuses;
  IdentityList list(found.identities);
  bool sound = true;
  // A refused block lists its signers, taking none.
  if (schemes.hasV31) {
    sound =
        addSchemeSigners(schemes.v31, SignatureScheme::kV31, targetSdk, list, found) && sound;
  }
  if (schemes.hasV3) {
    sound =
        addSchemeSigners(schemes.v3, SignatureScheme::kV3, targetSdk, list, found) && sound;
  }
  if (schemes.hasV2) {
    sound =
        addSchemeSigners(schemes.v2, SignatureScheme::kV2, targetSdk, list, found) && sound;
  }
  // The certificate taken leads the list, under the scheme and range it was taken from (a
  // certificate that signs v3 and v2 is listed once, first as v3, and a device before v3 takes
  // it as v2's).
  std::vector<BlockIdentity>& all = found.identities;
  const auto taken = std::find_if(all.begin(), all.end(), [&](const BlockIdentity& identity) {
    return identity.verified && sameBytes(identity.der, found.signer.der);
  });
  if (taken != all.end() && found.signer.scheme != SignatureScheme::kNone) {
    *taken = {found.signer.scheme, false, found.signer.der, found.signerMinSdk,
              found.signerMaxSdk,  true};
    std::rotate(all.begin(), taken, taken + 1);
  }
  found.someUnreadable = !sound || schemes.truncated;
  if (found.refusesTarget) {
    found.signer = {};
    found.signerMinSdk = found.signerMaxSdk = 0;
  }
  out = std::move(found);
  return kSignerFound;
}

int findSignerCertificate(std::span<const uint8_t> archive, uint32_t centralDirectoryOffset,
                          SignerCertificate& out, uint32_t targetSdk) {
  SchemeValues schemes;
  if (int rc = collectPresent(archive, centralDirectoryOffset, schemes); rc != kSignerFound) {
    return rc;
  }
  SignerCertificate read;
  bool refuses = false;
  if (int rc = chooseSigner(schemes, targetSdk, read, refuses); rc != kSignerFound) return rc;
  if (read.scheme == SignatureScheme::kNone) return kSignerAbsent;
  out = read;
  return kSignerFound;
}

}  // namespace kiln
