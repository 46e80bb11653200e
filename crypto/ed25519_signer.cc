/*
 * Creates or loads an Ed25519 private key, writes it as PEM and signs with it through OpenSSL.
 * Both generate and fromPem pass their key to fromKey, which derives the public half from it, so
 * the two halves belong together. signContent builds on sign to fill a complete signature record.
 */
#include "crypto/ed25519_signer.h"

#include "crypto/signature_record.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <utility>

namespace kiln {
namespace {

constexpr size_t kMaxPemSize = 64 * 1024;

}  // namespace

Ed25519Signer::Ed25519Signer(PkeyHandle key, Ed25519PublicKey publicKey)
    : key_(std::move(key)), public_(std::move(publicKey)) {}

std::optional<Ed25519Signer> Ed25519Signer::fromKey(PkeyHandle key) {
  // Also deals with a null handle, so generate and fromPem can pass on OpenSSL's result unchecked.
  const std::optional<std::array<uint8_t, kEd25519KeySize>> raw = ed25519PublicBytes(key.get());
  if (!raw) return std::nullopt;
  std::optional<Ed25519PublicKey> publicKey = Ed25519PublicKey::fromRaw(*raw);
  if (!publicKey) return std::nullopt;
  // The handle is moved last, once the public bytes have been read from it.
  return Ed25519Signer(std::move(key), *publicKey);
}

std::optional<Ed25519Signer> Ed25519Signer::generate() {
  return fromKey(PkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

std::optional<Ed25519Signer> Ed25519Signer::fromPem(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxPemSize) return std::nullopt;
  // The size limit above keeps this cast within int.
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // No pass phrase callback: an encrypted block fails instead of prompting on the terminal.
  auto noPassword = [](char*, int, int, void*) { return -1; };
  return fromKey(PkeyHandle(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)));
}

std::string Ed25519Signer::privatePem() const {
  BioHandle bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(size));
}

std::optional<Ed25519Signature> Ed25519Signer::sign(std::span<const uint8_t> message) const {
  // A new context for each call keeps the signing state out of the object, which is why sign can
  // be const and shared.
  MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return std::nullopt;
  }
  Ed25519Signature signature{};
  // Holds the capacity on the way in and the signature's length on the way out.
  size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

std::optional<SignatureRecord> signContent(const Ed25519Signer& signer, SignedKind kind,
                                           int32_t dataVersion, std::span<const uint8_t> content) {
  SignatureRecord record;
  record.kind = kind;
  record.keyId = signer.publicKey().id();
  record.dataVersion = dataVersion;
  // The signed message is built from the same kind, key id and version that the record carries, so
  // these must be set first and not changed afterwards.
  std::optional<Ed25519Signature> signature =
      signer.sign(signedMessage(kind, record.keyId, dataVersion, content));
  if (!signature) return std::nullopt;
  record.signature = *signature;
  return record;
}

}  // namespace kiln
