// Owners of the OpenSSL objects the Ed25519 code creates; private to crypto/.
#ifndef AMSCAN_CRYPTO_OPENSSL_HANDLES_H_
#define AMSCAN_CRYPTO_OPENSSL_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace kiln {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

using PkeyHandle = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxHandle = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioHandle = std::unique_ptr<BIO, BioFree>;

// The 32 raw bytes of the public half of an Ed25519 key, public or private; nullopt for a key of
// another algorithm (ed25519_public_key.cc).
std::optional<std::array<uint8_t, 32>> ed25519PublicBytes(const EVP_PKEY* key);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_OPENSSL_HANDLES_H_
