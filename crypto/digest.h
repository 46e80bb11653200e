// Message digests of package signatures, certificates and the index cache. Two builds provide
// them: the host build through OpenSSL's libcrypto, the device build through libsodium (SHA-256,
// SHA-512), this folder's own MD5, and the platform's crypto for the rest (platform_crypto.h).
//
// Plain functions and a value type; any thread.
#ifndef AMSCAN_CRYPTO_DIGEST_H_
#define AMSCAN_CRYPTO_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kiln {

enum class DigestAlgorithm { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

inline constexpr size_t kMaxDigestSize = 64;
inline constexpr size_t kSha256Size = 32;

// The length of a digest of `algorithm` in bytes.
constexpr size_t digestSize(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return 16;
    case DigestAlgorithm::kSha1:
      return 20;
    case DigestAlgorithm::kSha224:
      return 28;
    case DigestAlgorithm::kSha256:
      return 32;
    case DigestAlgorithm::kSha384:
      return 48;
    case DigestAlgorithm::kSha512:
      return 64;
  }
  return 0;
}

// Writes the digest of `data` to the first digestSize(algorithm) bytes of `out`. False when `out`
// is too small or the digest could not be computed (an algorithm the build lacks, no memory).
bool computeDigest(DigestAlgorithm algorithm, std::span<const uint8_t> data,
                   std::span<uint8_t> out);

// SHA-256 over bytes given in parts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  // The digest of everything given; false when any step failed. Ends the object's use.
  bool finish(std::array<uint8_t, kSha256Size>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_DIGEST_H_
