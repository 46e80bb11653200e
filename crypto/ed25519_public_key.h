// Ed25519PublicKey is a publisher's public key: the 32 raw bytes of an Ed25519 key (RFC 8032), its
// short id, and the check of a signature made with the matching private key (ed25519_signer.h).
// The arithmetic is OpenSSL's (EVP_PKEY_ED25519, EVP_DigestVerify).
//
// A plain value: copyable, immutable once made, safe to use from any number of threads.
#ifndef AMSCAN_CRYPTO_ED25519_PUBLIC_KEY_H_
#define AMSCAN_CRYPTO_ED25519_PUBLIC_KEY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiln {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
// A key id is the first 8 bytes of the SHA-256 of the raw public key.
inline constexpr size_t kKeyIdSize = 8;

using KeyId = std::array<uint8_t, kKeyIdSize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

class Ed25519PublicKey {
 public:
  // The key of these 32 raw bytes; nullopt for any other size or bytes OpenSSL refuses.
  static std::optional<Ed25519PublicKey> fromRaw(std::span<const uint8_t> raw);
  // The key of a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) holding an Ed25519 key; nullopt
  // for anything else (another algorithm, a private key, damaged text).
  static std::optional<Ed25519PublicKey> fromPem(std::string_view pem);
  // Either form: text holding "-----BEGIN" is read as PEM, otherwise as 64 hexadecimal digits
  // (either case) of the raw key, surrounding white space ignored.
  static std::optional<Ed25519PublicKey> fromText(std::string_view text);

  const std::array<uint8_t, kEd25519KeySize>& raw() const { return raw_; }
  KeyId id() const { return id_; }
  // The id as 16 lower-case hexadecimal digits, the name tools print.
  std::string idText() const;
  // The PEM "PUBLIC KEY" block, ending in a newline; empty when OpenSSL fails (memory).
  std::string toPem() const;

  // True when `signature` is this key's Ed25519 signature of exactly `message`.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  bool operator==(const Ed25519PublicKey& other) const { return raw_ == other.raw_; }

 private:
  explicit Ed25519PublicKey(const std::array<uint8_t, kEd25519KeySize>& raw);

  std::array<uint8_t, kEd25519KeySize> raw_;
  KeyId id_;
};

// A key id as 16 lower-case hexadecimal digits.
std::string keyIdText(const KeyId& id);

// The SHA-256 of `bytes` (OpenSSL).
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_ED25519_PUBLIC_KEY_H_
