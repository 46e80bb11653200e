// Ed25519Signer holds a publisher's Ed25519 private key and signs with it (OpenSSL's
// EVP_PKEY_ED25519 and EVP_DigestSign). Keys travel as PEM text: the private key as an
// unencrypted PKCS#8 "PRIVATE KEY" block, the public key as Ed25519PublicKey::toPem writes it.
//
// Move-only (it owns the OpenSSL key). Signing does not change the object, so threads may share
// one signer.
#ifndef AMSCAN_CRYPTO_ED25519_SIGNER_H_
#define AMSCAN_CRYPTO_ED25519_SIGNER_H_

#include "crypto/ed25519_public_key.h"
#include "crypto/openssl_handles.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiln {

class Ed25519Signer {
 public:
  // A new key from OpenSSL's random generator; nullopt when OpenSSL fails.
  static std::optional<Ed25519Signer> generate();
  // The key of a PEM "PRIVATE KEY" block holding an Ed25519 key; nullopt for anything else
  // (another algorithm, an encrypted or damaged block).
  static std::optional<Ed25519Signer> fromPem(std::string_view pem);

  Ed25519Signer(Ed25519Signer&&) = default;
  Ed25519Signer& operator=(Ed25519Signer&&) = default;
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  ~Ed25519Signer() = default;

  const Ed25519PublicKey& publicKey() const { return public_; }
  // The unencrypted PKCS#8 PEM block; empty when OpenSSL fails. The caller keeps it private.
  std::string privatePem() const;
  // The Ed25519 signature of exactly `message`; nullopt when OpenSSL fails.
  std::optional<Ed25519Signature> sign(std::span<const uint8_t> message) const;

 private:
  Ed25519Signer(PkeyHandle key, Ed25519PublicKey publicKey);
  static std::optional<Ed25519Signer> fromKey(PkeyHandle key);

  PkeyHandle key_;
  Ed25519PublicKey public_;
};

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_ED25519_SIGNER_H_
