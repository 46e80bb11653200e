// The host's digests, through OpenSSL's EVP interface.
#include "crypto/digest_openssl.h"

#include "crypto/openssl_handles.h"

#include <algorithm>

namespace kiln {
namespace {

// An explicit fetch spares the name look-up that EVP_sha256() and the like repeat on every
// EVP_DigestInit_ex; many digests are of a few hundred bytes, where the look-up shows.
const EVP_MD* fetched(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

}  // namespace

// The function-local statics are initialised together on the first call, whichever algorithm it
// asks for, and C++ lets a single thread do it while others wait. The fetched objects are not
// freed, so callers may keep the pointer. A fetch that fails leaves null in its static for the
// rest of the process.
const EVP_MD* opensslDigest(DigestAlgorithm algorithm) {
  static const EVP_MD* const kMd5 = fetched("MD5");
  static const EVP_MD* const kSha1 = fetched("SHA1");
  static const EVP_MD* const kSha224 = fetched("SHA224");
  static const EVP_MD* const kSha256 = fetched("SHA256");
  static const EVP_MD* const kSha384 = fetched("SHA384");
  static const EVP_MD* const kSha512 = fetched("SHA512");
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return kMd5;
    case DigestAlgorithm::kSha1:
      return kSha1;
    case DigestAlgorithm::kSha224:
      return kSha224;
    case DigestAlgorithm::kSha256:
      return kSha256;
    case DigestAlgorithm::kSha384:
      return kSha384;
    case DigestAlgorithm::kSha512:
      return kSha512;
  }
  // Reached with a value outside the enumerators above; callers handle it like an algorithm the
  // library lacks.
  return nullptr;
}

bool computeDigest(DigestAlgorithm algorithm, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  const EVP_MD* md = opensslDigest(algorithm);
  const size_t size = digestSize(algorithm);
  // The digest goes to a local buffer first because EVP_Digest takes no capacity, and so that out
  // stays untouched on failure.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || out.size() < size ||
      EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1 || length != size) {
    return false;
  }
  // Copies size bytes; a larger out keeps its remaining bytes as they were.
  std::copy(digest, digest + size, out.begin());
  return true;
}

struct Sha256::State {
  MdCtxHandle context{EVP_MD_CTX_new()};
  // True while every step so far has succeeded; once false it stays false, so update needs no
  // result and finish reports the failure.
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const EVP_MD* md = opensslDigest(DigestAlgorithm::kSha256);
  state_->ok = state_->context && md != nullptr &&
               EVP_DigestInit_ex(state_->context.get(), md, nullptr) == 1;
}

// Defined here, where State is complete, as unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
}

bool Sha256::finish(std::array<uint8_t, kSha256Size>& out) {
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->context.get(), out.data(), &length) == 1 &&
                  length == out.size();
  // A finalized context takes no more data, so later updates do nothing and a second finish
  // returns false.
  state_->ok = false;
  return ok;
}

}  // namespace kiln
