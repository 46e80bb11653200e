/*
 * Holds the two installed platform functions and forwards calls to them, answering false while
 * none is set. The pointers are atomics, so installing and calling need no lock.
 */
#include "crypto/platform_crypto.h"

#include <atomic>

namespace kiln {
namespace {

using VerifyFunction = decltype(PlatformCrypto::verify);
using DigestFunction = decltype(PlatformCrypto::digest);

std::atomic<VerifyFunction> installedVerify{nullptr};
std::atomic<DigestFunction> installedDigest{nullptr};

}  // namespace

void setPlatformCrypto(const PlatformCrypto& functions) {
  // The two stores are separate, so a concurrent reader may briefly see the new verify beside the
  // old digest.
  installedVerify.store(functions.verify, std::memory_order_release);
  installedDigest.store(functions.digest, std::memory_order_release);
}

bool platformVerify(const char* algorithm, std::span<const uint8_t> spki,
                    std::span<const uint8_t> data, std::span<const uint8_t> signature,
                    int saltLength) {
  // Loaded once, so the null test and the call use the same pointer even if another is installed
  // meanwhile.
  const VerifyFunction verify = installedVerify.load(std::memory_order_acquire);
  return verify != nullptr && verify(algorithm, spki, data, signature, saltLength);
}

bool platformDigest(const char* algorithm, std::span<const uint8_t> data, std::span<uint8_t> out,
                    size_t expectedSize) {
  const DigestFunction digest = installedDigest.load(std::memory_order_acquire);
  if (digest == nullptr || out.size() < expectedSize) return false;
  // The function sees exactly expectedSize bytes, even when out is larger.
  return digest(algorithm, data, out.first(expectedSize)) == expectedSize;
}

}  // namespace kiln
