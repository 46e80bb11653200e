// What the key of a signature is, in every build: the kind of a SubjectPublicKeyInfo read by the
// own DER reader, and the kind of key each signature method signs with.
#include "crypto/der_reader.h"
#include "crypto/public_key_signature.h"

namespace kiln {
namespace {

// rsaEncryption (1.2.840.113549.1.1.1), id-ecPublicKey (1.2.840.10045.2.1), id-dsa
// (1.2.840.10040.4.1): the contents of their OBJECT IDENTIFIERs.
constexpr uint8_t kRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr uint8_t kEcOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kDsaOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

}  // namespace

PublicKeyKind signingKeyKind(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::kRsaPkcs1:
    case SignatureKind::kRsaPss:
      return PublicKeyKind::kRsa;
    case SignatureKind::kEcdsa:
      return PublicKeyKind::kEc;
    case SignatureKind::kDsa:
      return PublicKeyKind::kDsa;
  }
  return PublicKeyKind::kUnknown;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE { algorithm OBJECT IDENTIFIER,
//   parameters ANY OPTIONAL }, subjectPublicKey BIT STRING }, in DER and spanning all the bytes,
// as a key decoder (OpenSSL's d2i_PUBKEY, the platform's KeyFactory) takes it.
PublicKeyKind publicKeyKind(std::span<const uint8_t> subjectPublicKeyInfo) {
  constexpr DerLengths kDer = DerLengths::kDefiniteOnly;
  DerElement info, algorithm, oid, key;
  if (!readDerElement(subjectPublicKeyInfo, info, kDer) || info.tag != kDerSequence ||
      info.whole.size() != subjectPublicKeyInfo.size()) {
    return PublicKeyKind::kUnknown;
  }
  DerCursor fields(info.contents, kDer);
  if (!fields.next(kDerSequence, algorithm) || !fields.next(kDerBitString, key) ||
      !DerCursor(algorithm.contents, kDer).next(kDerObjectId, oid)) {
    return PublicKeyKind::kUnknown;
  }
  if (sameBytes(oid.contents, kRsaOid)) return PublicKeyKind::kRsa;
  if (sameBytes(oid.contents, kEcOid)) return PublicKeyKind::kEc;
  if (sameBytes(oid.contents, kDsaOid)) return PublicKeyKind::kDsa;
  return PublicKeyKind::kUnknown;
}

}  // namespace kiln
