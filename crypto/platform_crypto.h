// The platform's own crypto, for what the device library does not carry: public-key signature
// checks (RSA, ECDSA, DSA) and the digests SHA-1, SHA-224 and SHA-384. On Android that is
// java.security (Conscrypt), reached through JNI; the JNI library installs the functions once,
// before the first scan (jni/platform_crypto_jni.cc).
//
// Algorithms go by their java.security names: "SHA256withRSA", "SHA256withRSA/PSS",
// "SHA256withECDSA", "SHA1withDSA", ...; digests "SHA-1", "SHA-224", "SHA-384".
//
// Until functions are installed, and whenever one fails, the answer is "no": a signature that
// cannot be checked is not verified, a digest that cannot be taken is not taken.
//
// Any thread; the installed functions must be callable from any thread.
#ifndef AMSCAN_CRYPTO_PLATFORM_CRYPTO_H_
#define AMSCAN_CRYPTO_PLATFORM_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln {

struct PlatformCrypto {
  // True when `signature` over `data` verifies by `algorithm` with the key of the DER
  // SubjectPublicKeyInfo `spki`. `saltLength` is the RSA-PSS salt in bytes (0 for the others).
  bool (*verify)(const char* algorithm, std::span<const uint8_t> spki,
                 std::span<const uint8_t> data, std::span<const uint8_t> signature,
                 int saltLength) = nullptr;
  // Writes the digest of `data` by `algorithm` to `out`; the digest's length, or 0 on failure
  // (also when `out` is too small).
  size_t (*digest)(const char* algorithm, std::span<const uint8_t> data,
                   std::span<uint8_t> out) = nullptr;
};

// Installs the functions; a later call replaces them. Either may be null (that check fails).
void setPlatformCrypto(const PlatformCrypto& functions);

// The installed verify, or false when there is none.
bool platformVerify(const char* algorithm, std::span<const uint8_t> spki,
                    std::span<const uint8_t> data, std::span<const uint8_t> signature,
                    int saltLength);

// The installed digest when it gives exactly `expectedSize` bytes into `out`; false otherwise.
bool platformDigest(const char* algorithm, std::span<const uint8_t> data, std::span<uint8_t> out,
                    size_t expectedSize);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_PLATFORM_CRYPTO_H_
