// The signature methods of package signers, shared by the v1 (PKCS#7) reader and the APK
// Signing Block reader: the APK signature scheme algorithm ids name the method of a block
// signature; a PKCS#7 SignerInfo names its digest, and its key says how it signs. The checks
// themselves go through crypto/public_key_signature.h.
//
// Plain functions over bytes the caller owns; any thread.
#ifndef AMSCAN_APK_SIGNATURE_CHECK_H_
#define AMSCAN_APK_SIGNATURE_CHECK_H_

#include "crypto/public_key_signature.h"

#include <cstdint>
#include <span>

namespace kiln {

struct SignatureMethod {
  PublicKeySignature signature;
  bool sha512 = false;  // the strength the block's algorithm order ranks by
  bool verity = false;  // a verity (Merkle tree) content digest, ranked below chunked
};

// The method of APK signature scheme algorithm `id`: 0x0101 / 0x0102 RSASSA-PSS with SHA-256 /
// SHA-512, 0x0103 / 0x0104 RSASSA-PKCS1-v1_5 with SHA-256 / SHA-512, 0x0201 / 0x0202 ECDSA with
// SHA-256 / SHA-512, 0x0301 DSA with SHA-256, and the verity forms 0x0421 (RSASSA-PKCS1-v1_5),
// 0x0423 (ECDSA) and 0x0425 (DSA) with SHA-256. False for any other id.
bool blockSignatureMethod(uint32_t id, SignatureMethod& out);

// The method of a PKCS#7 SignerInfo whose key is of `key`'s kind and whose signature is made
// with `digest`: PKCS#1 v1.5 for an RSA key, ECDSA for an EC key, DSA for a DSA key. False for
// other keys.
bool signerInfoMethod(PublicKeyKind key, DigestAlgorithm digest, PublicKeySignature& out);

// The SubjectPublicKeyInfo element of the DER X.509 certificate `certificate`, as its bytes stand
// (a view into it), found without decoding the key. Empty when the certificate does not read
// with definite lengths throughout (crypto/x509_certificate.h).
std::span<const uint8_t> certificateKeyInfo(std::span<const uint8_t> certificate);

// True when `signature` over `data` verifies by `method` with the key of `subjectPublicKeyInfo`
// (which must be of the kind the method signs with); false on every failure.
bool verifySignature(std::span<const uint8_t> subjectPublicKeyInfo, const SignatureMethod& method,
                     std::span<const uint8_t> data, std::span<const uint8_t> signature);

}  // namespace kiln

#endif  // AMSCAN_APK_SIGNATURE_CHECK_H_
