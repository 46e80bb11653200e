// Public-key signatures of package signers: RSA (PKCS#1 v1.5 and PSS), ECDSA and DSA, checked
// with a key given as a DER SubjectPublicKeyInfo. The host build checks them through OpenSSL's
// libcrypto; the device build hands them to the platform's crypto (platform_crypto.h), so that
// the library carries no public-key arithmetic of its own.
//
// Plain functions over bytes the caller owns; any thread.
#ifndef AMSCAN_CRYPTO_PUBLIC_KEY_SIGNATURE_H_
#define AMSCAN_CRYPTO_PUBLIC_KEY_SIGNATURE_H_

#include "crypto/digest.h"

#include <cstdint>
#include <span>

namespace kiln {

enum class PublicKeyKind { kUnknown, kRsa, kEc, kDsa };

enum class SignatureKind { kRsaPkcs1, kRsaPss, kEcdsa, kDsa };

struct PublicKeySignature {
  SignatureKind kind = SignatureKind::kRsaPkcs1;
  DigestAlgorithm digest = DigestAlgorithm::kSha256;
  int saltLength = 0;  // RSA-PSS only; its MGF1 uses `digest` too
};

// The kind of key a DER SubjectPublicKeyInfo holds, read from its algorithm identifier
// (rsaEncryption, id-ecPublicKey, id-dsa) without decoding the key; kUnknown otherwise.
PublicKeyKind publicKeyKind(std::span<const uint8_t> subjectPublicKeyInfo);

// The kind of key that signs by `kind`: RSA for PKCS#1 and PSS, EC for ECDSA, DSA for DSA.
PublicKeyKind signingKeyKind(SignatureKind kind);

// True when `signature` over `data` verifies with the key of `subjectPublicKeyInfo` by `method`;
// false on every failure: a key that does not decode, a key of another kind than the method signs
// with, a wrong signature, an algorithm the build cannot check.
bool verifyPublicKeySignature(const PublicKeySignature& method,
                              std::span<const uint8_t> subjectPublicKeyInfo,
                              std::span<const uint8_t> data, std::span<const uint8_t> signature);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_PUBLIC_KEY_SIGNATURE_H_
