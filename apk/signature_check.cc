#include "apk/signature_check.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

namespace kiln {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool keyOfKind(EVP_PKEY* key, SignatureKind kind) {
  switch (kind) {
    case SignatureKind::kRsaPkcs1:
    case SignatureKind::kRsaPss:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    case SignatureKind::kEcdsa:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    case SignatureKind::kDsa:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA;
  }
  return false;
}

bool setPadding(EVP_PKEY_CTX* context, const SignatureMethod& method) {
  if (method.kind == SignatureKind::kRsaPkcs1) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
  }
  if (method.kind != SignatureKind::kRsaPss) return true;
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(context, method.digest) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(context, method.saltLength) > 0;
}

// One DER element at the start of `in`: its tag, and the whole element. Definite lengths only,
// single-byte tags, at most four length bytes.
bool derElement(std::span<const uint8_t> in, uint8_t& tag, std::span<const uint8_t>& whole,
                std::span<const uint8_t>& contents) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  size_t header = 2;
  size_t length = in[1];
  if (length == 0x80) return false;
  if (length > 0x80) {
    const size_t count = length & 0x7f;
    if (count > 4 || in.size() - 2 < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | in[2 + i];
    header += count;
  }
  if (length > in.size() - header) return false;
  tag = in[0];
  whole = in.first(header + length);
  contents = in.subspan(header, length);
  return true;
}

}  // namespace

std::span<const uint8_t> certificateKeyInfo(std::span<const uint8_t> certificate) {
  constexpr uint8_t kSequence = 0x30;
  constexpr uint8_t kVersionTag = 0xa0;
  uint8_t tag = 0;
  std::span<const uint8_t> whole, contents, tbs;
  if (!derElement(certificate, tag, whole, contents) || tag != kSequence ||
      !derElement(contents, tag, whole, tbs) || tag != kSequence) {
    return {};
  }
  // version (optional), serialNumber, signature, issuer, validity, subject, then the key.
  std::span<const uint8_t> rest = tbs;
  for (int field = 0; field < 7; ++field) {
    if (!derElement(rest, tag, whole, contents)) return {};
    if (field == 0 && tag != kVersionTag) ++field;  // no version: this is the serial number
    if (field == 6) return tag == kSequence ? whole : std::span<const uint8_t>{};
    rest = rest.subspan(whole.size());
  }
  return {};
}

bool blockSignatureMethod(uint32_t id, SignatureMethod& out) {
  const EVP_MD* sha256 = EVP_sha256();
  const EVP_MD* sha512 = EVP_sha512();
  switch (id) {
    case 0x0101:
      out = {SignatureKind::kRsaPss, sha256, 32, false, false};
      return true;
    case 0x0102:
      out = {SignatureKind::kRsaPss, sha512, 64, true, false};
      return true;
    case 0x0103:
      out = {SignatureKind::kRsaPkcs1, sha256, 0, false, false};
      return true;
    case 0x0104:
      out = {SignatureKind::kRsaPkcs1, sha512, 0, true, false};
      return true;
    case 0x0201:
      out = {SignatureKind::kEcdsa, sha256, 0, false, false};
      return true;
    case 0x0202:
      out = {SignatureKind::kEcdsa, sha512, 0, true, false};
      return true;
    case 0x0301:
      out = {SignatureKind::kDsa, sha256, 0, false, false};
      return true;
    case 0x0421:
      out = {SignatureKind::kRsaPkcs1, sha256, 0, false, true};
      return true;
    case 0x0423:
      out = {SignatureKind::kEcdsa, sha256, 0, false, true};
      return true;
    case 0x0425:
      out = {SignatureKind::kDsa, sha256, 0, false, true};
      return true;
    default:
      return false;
  }
}

bool signerInfoMethod(EVP_PKEY* key, const EVP_MD* digest, SignatureMethod& out) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      out = {SignatureKind::kRsaPkcs1, digest, 0, false, false};
      return true;
    case EVP_PKEY_EC:
      out = {SignatureKind::kEcdsa, digest, 0, false, false};
      return true;
    case EVP_PKEY_DSA:
      out = {SignatureKind::kDsa, digest, 0, false, false};
      return true;
    default:
      return false;
  }
}

PublicKey certificatePublicKey(std::span<const uint8_t> certificate) {
  if (certificate.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = certificate.data();
  const std::unique_ptr<X509, X509Free> decoded(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
  if (!decoded) return nullptr;
  return PublicKey(X509_get_pubkey(decoded.get()));
}

PublicKey subjectPublicKey(std::span<const uint8_t> info) {
  if (info.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = info.data();
  return PublicKey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())));
}

bool verifySignature(EVP_PKEY* key, const SignatureMethod& method, std::span<const uint8_t> data,
                     std::span<const uint8_t> signature) {
  if (key == nullptr || method.digest == nullptr || !keyOfKind(key, method.kind)) return false;
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;  // owned by `context`
  if (!context ||
      EVP_DigestVerifyInit(context.get(), &keyContext, method.digest, nullptr, key) != 1 ||
      !setPadding(keyContext, method)) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

}  // namespace kiln
