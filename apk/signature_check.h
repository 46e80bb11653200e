// Signature checks through OpenSSL's libcrypto, shared by the v1 (PKCS#7) reader and the APK
// Signing Block reader: a public key from a certificate or a SubjectPublicKeyInfo, and one
// signature verified with it. The APK signature scheme algorithm ids name the method of a block
// signature; a PKCS#7 SignerInfo names its digest, and its key says how it signs.
//
// Plain functions over bytes the caller owns; the keys they return are owned by the caller.
// Any thread.
#ifndef AMSCAN_APK_SIGNATURE_CHECK_H_
#define AMSCAN_APK_SIGNATURE_CHECK_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kiln {

struct PublicKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

enum class SignatureKind { kRsaPkcs1, kRsaPss, kEcdsa, kDsa };

struct SignatureMethod {
  SignatureKind kind = SignatureKind::kRsaPkcs1;
  const EVP_MD* digest = nullptr;  // static storage
  int saltLength = 0;              // RSA-PSS only; MGF1 uses `digest` too
  bool sha512 = false;             // the strength the block's algorithm order ranks by
  bool verity = false;             // a verity (Merkle tree) content digest, ranked below chunked
};

// The method of APK signature scheme algorithm `id`: 0x0101 / 0x0102 RSASSA-PSS with SHA-256 /
// SHA-512, 0x0103 / 0x0104 RSASSA-PKCS1-v1_5 with SHA-256 / SHA-512, 0x0201 / 0x0202 ECDSA with
// SHA-256 / SHA-512, 0x0301 DSA with SHA-256, and the verity forms 0x0421 (RSASSA-PKCS1-v1_5),
// 0x0423 (ECDSA) and 0x0425 (DSA) with SHA-256. False for any other id.
bool blockSignatureMethod(uint32_t id, SignatureMethod& out);

// The method of a PKCS#7 SignerInfo whose key is `key` and whose digest algorithm is `digest`:
// PKCS#1 v1.5 for an RSA key, ECDSA for an EC key, DSA for a DSA key. False for other keys.
bool signerInfoMethod(EVP_PKEY* key, const EVP_MD* digest, SignatureMethod& out);

// The public key of the X.509 certificate `certificate` (BER or DER). Null when it does not
// decode.
PublicKey certificatePublicKey(std::span<const uint8_t> certificate);

// The key of a DER SubjectPublicKeyInfo. Null when it does not decode.
PublicKey subjectPublicKey(std::span<const uint8_t> info);

// The SubjectPublicKeyInfo element of the DER X.509 certificate `certificate`, as its bytes stand
// (a view into it), found without decoding the key: Certificate ::= SEQUENCE { tbsCertificate
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity, subject,
// subjectPublicKeyInfo, ... }, ... }. Empty when the certificate does not hold one where DER
// puts it (an indefinite length included).
std::span<const uint8_t> certificateKeyInfo(std::span<const uint8_t> certificate);

// True when `signature` over `data` verifies with `key` by `method` (and the key is of the kind
// the method signs with); false on every failure.
bool verifySignature(EVP_PKEY* key, const SignatureMethod& method, std::span<const uint8_t> data,
                     std::span<const uint8_t> signature);

}  // namespace kiln

#endif  // AMSCAN_APK_SIGNATURE_CHECK_H_
