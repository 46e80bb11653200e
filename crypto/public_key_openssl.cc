// The host's public-key signature checks, through OpenSSL's EVP interface.
#include "crypto/der_reader.h"
#include "crypto/digest_openssl.h"
#include "crypto/openssl_handles.h"
#include "crypto/public_key_signature.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <vector>

namespace kiln {
namespace {

int opensslKeyType(PublicKeyKind kind) {
  switch (kind) {
    case PublicKeyKind::kRsa:
      return EVP_PKEY_RSA;
    case PublicKeyKind::kEc:
      return EVP_PKEY_EC;
    case PublicKeyKind::kDsa:
      return EVP_PKEY_DSA;
    case PublicKeyKind::kUnknown:
      break;
  }
  return EVP_PKEY_NONE;
}

PkeyHandle decodeKey(std::span<const uint8_t> info) {
  if (info.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = info.data();
  return PkeyHandle(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())));
}

// The keys this thread decoded last, by their encoded bytes: a package's v1, v2, v3 and v3.1
// signers are mostly one key, and decoding a key costs more than checking a signature with it.
class KeyCache {
 public:
  // The key `info` encodes; null when it does not decode. Valid until the next call.
  EVP_PKEY* keyOf(std::span<const uint8_t> info) {
    for (const Entry& entry : entries_) {
      if (entry.key && sameBytes(entry.bytes, info)) return entry.key.get();
    }
    PkeyHandle key = decodeKey(info);
    if (!key) return nullptr;
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot.bytes.assign(info.begin(), info.end());
    slot.key = std::move(key);
    return slot.key.get();
  }

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    PkeyHandle key;
  };
  std::array<Entry, 4> entries_;
  size_t next_ = 0;
};

bool setPadding(EVP_PKEY_CTX* context, const PublicKeySignature& method, const EVP_MD* digest) {
  if (method.kind == SignatureKind::kRsaPkcs1) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
  }
  if (method.kind != SignatureKind::kRsaPss) return true;
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(context, digest) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(context, method.saltLength) > 0;
}

}  // namespace

bool verifyPublicKeySignature(const PublicKeySignature& method,
                              std::span<const uint8_t> subjectPublicKeyInfo,
                              std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  static thread_local KeyCache keys;
  const PublicKeyKind kind = signingKeyKind(method.kind);
  const EVP_MD* digest = opensslDigest(method.digest);
  if (digest == nullptr || publicKeyKind(subjectPublicKeyInfo) != kind) return false;
  EVP_PKEY* key = keys.keyOf(subjectPublicKeyInfo);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != opensslKeyType(kind)) return false;
  const MdCtxHandle context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;  // owned by `context`
  if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, digest, nullptr, key) != 1 ||
      !setPadding(keyContext, method, digest)) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

}  // namespace kiln
