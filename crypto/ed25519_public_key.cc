/*
 * Builds Ed25519 public keys from raw bytes, hexadecimal or PEM, and checks signatures with them
 * through OpenSSL. Each way in ends at the private constructor, which also derives the id, so a
 * key and its id always match. The object keeps just bytes: toPem and verify rebuild an OpenSSL
 * key on each call and free it on return. Failures come back as nullopt, an empty string or false.
 */
#include "crypto/ed25519_public_key.h"

#include "base/hex.h"
#include "crypto/digest.h"
#include "crypto/openssl_handles.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace kiln {
namespace {

// A PEM key is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxPemSize = 64 * 1024;

// Text of nothing but white space gives an empty view; otherwise the result points into text and
// copies nothing.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::array<uint8_t, kEd25519KeySize>> rawFromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // The length is tested before decoding, so 64 digits give the 32 bytes that the copy below
  // reads.
  if (hex.size() != 2 * kEd25519KeySize || !hexDecode(hex, bytes)) return std::nullopt;
  std::array<uint8_t, kEd25519KeySize> raw{};
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return raw;
}

// The handle is null when OpenSSL refuses the bytes or runs out of memory; callers must test it.
PkeyHandle keyOf(const std::array<uint8_t, kEd25519KeySize>& raw) {
  return PkeyHandle(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  // The digest fails only when memory is exhausted; the all-zero digest then matches nothing a
  // signer produced.
  if (!computeDigest(DigestAlgorithm::kSha256, bytes, digest)) digest.fill(0);
  return digest;
}

std::string keyIdText(const KeyId& id) { return hexEncode(id); }

Ed25519PublicKey::Ed25519PublicKey(const std::array<uint8_t, kEd25519KeySize>& raw)
    : raw_(raw), id_{} {
  std::array<uint8_t, 32> digest = sha256(raw_);
  std::memcpy(id_.data(), digest.data(), id_.size());
}

std::optional<std::array<uint8_t, 32>> ed25519PublicBytes(const EVP_PKEY* key) {
  static_assert(kEd25519KeySize == 32);
  // The type is checked first, as other algorithms can have raw keys too. A null key is accepted
  // as input, so callers can pass on the result of a failed parse.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<uint8_t, kEd25519KeySize> raw{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    return std::nullopt;
  }
  return raw;
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::span<const uint8_t> raw) {
  if (raw.size() != kEd25519KeySize) return std::nullopt;
  std::array<uint8_t, kEd25519KeySize> bytes{};
  std::memcpy(bytes.data(), raw.data(), bytes.size());
  // This key serves as a test that OpenSSL accepts the bytes, and is freed at once.
  if (!keyOf(bytes)) return std::nullopt;
  return Ed25519PublicKey(bytes);
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromPem(std::string_view pem) {
  // The upper limit also keeps the size within int for the cast below.
  if (pem.empty() || pem.size() > kMaxPemSize) return std::nullopt;
  // The BIO reads the caller's text in place, so pem must stay valid until parsing is done.
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  PkeyHandle key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  const std::optional<std::array<uint8_t, kEd25519KeySize>> raw = ed25519PublicBytes(key.get());
  if (!raw) return std::nullopt;
  return Ed25519PublicKey(*raw);
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromText(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return fromPem(text);
  // Only the hexadecimal form is trimmed, since its length must be exactly 64; the PEM reader
  // finds its own block within the text.
  std::optional<std::array<uint8_t, kEd25519KeySize>> raw = rawFromHex(trimmed(text));
  if (!raw) return std::nullopt;
  return fromRaw(*raw);
}

std::string Ed25519PublicKey::idText() const { return keyIdText(id_); }

std::string Ed25519PublicKey::toPem() const {
  PkeyHandle key = keyOf(raw_);
  BioHandle bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return {};
  // data points into memory the BIO owns, so the text is copied out before bio is destroyed.
  return std::string(data, static_cast<size_t>(size));
}

bool Ed25519PublicKey::verify(std::span<const uint8_t> message,
                              std::span<const uint8_t> signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyHandle key = keyOf(raw_);
  MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // The digest argument is null because Ed25519 does its own hashing and takes the message whole,
  // hence the single EVP_DigestVerify call instead of updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors, so the result must be compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace kiln
