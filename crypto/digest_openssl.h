// The OpenSSL digest of each DigestAlgorithm, for the host backends in this folder; private to
// crypto/.
#ifndef AMSCAN_CRYPTO_DIGEST_OPENSSL_H_
#define AMSCAN_CRYPTO_DIGEST_OPENSSL_H_

#include "crypto/digest.h"

#include <openssl/evp.h>

namespace kiln {

// Fetched once per process and kept; null when the library lacks the algorithm.
const EVP_MD* opensslDigest(DigestAlgorithm algorithm);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_DIGEST_OPENSSL_H_
