// The device build's digests: SHA-256 and SHA-512 by libsodium, MD5 by md5.cc, and SHA-1,
// SHA-224 and SHA-384, which libsodium lacks, by the platform's crypto.
#include "crypto/digest.h"
#include "crypto/md5.h"
#include "crypto/platform_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kiln {
namespace {

// Md5 takes a 32-bit count, so longer data goes in pieces: 5 GiB is given as 4294967295 bytes and
// then 1073741825. Empty data skips the loop and still gets a digest. `out` must have room for
// kMd5DigestSize bytes, which computeDigest checks first.
bool md5Of(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Md5 md5;
  constexpr size_t kPiece = std::numeric_limits<uint32_t>::max();
  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min(kPiece, data.size() - done);
    md5.update(data.data() + done, static_cast<uint32_t>(piece));
    done += piece;
  }
  md5.finalize();
  const std::unique_ptr<uint8_t[]> digest = md5.rawDigest();
  if (!digest) return false;
  std::memcpy(out.data(), digest.get(), kMd5DigestSize);
  return true;
}

}  // namespace

bool computeDigest(DigestAlgorithm algorithm, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  const size_t size = digestSize(algorithm);
  // Must come before the switch: the libsodium calls are given no output size and write their full
  // digest length.
  if (size == 0 || out.size() < size) return false;
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return md5Of(data, out);
    case DigestAlgorithm::kSha256:
      return crypto_hash_sha256(out.data(), data.data(), data.size()) == 0;
    case DigestAlgorithm::kSha512:
      return crypto_hash_sha512(out.data(), data.data(), data.size()) == 0;
    case DigestAlgorithm::kSha1:
      // The expected size goes along because the platform reports how much it wrote, and any other
      // length has to fail.
      return platformDigest("SHA-1", data, out, size);
    case DigestAlgorithm::kSha224:
      return platformDigest("SHA-224", data, out, size);
    case DigestAlgorithm::kSha384:
      return platformDigest("SHA-384", data, out, size);
  }
  return false;
}

struct Sha256::State {
  crypto_hash_sha256_state sodium;
  // Once a step fails this stays false: later updates do nothing and finish returns false.
  bool ok = true;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = crypto_hash_sha256_init(&state_->sodium) == 0;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (state_ == nullptr || !state_->ok) return;
  state_->ok = crypto_hash_sha256_update(&state_->sodium, bytes.data(), bytes.size()) == 0;
}

bool Sha256::finish(std::array<uint8_t, kSha256Size>& out) {
  if (state_ == nullptr) return false;
  const bool ok = state_->ok && crypto_hash_sha256_final(&state_->sodium, out.data()) == 0;
  // Dropped on failure as well as success, so a second finish finds no state and returns false.
  state_.reset();
  return ok;
}

}  // namespace kiln
