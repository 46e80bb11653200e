/*
 * Checks the one-call digest against known values and the incremental SHA-256 against the one-call
 * result. The first test runs a table of algorithms through computeDigest, with a buffer that is
 * too large and then one that is too small. The second feeds one message in pieces, then finishes
 * a digest that was fed nothing.
 */
#include "crypto/digest.h"

#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

// The span points into the text's own storage, so that text must outlive it; the string literals
// used here do.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The digests of "abc" (FIPS 180 and RFC 1321), as `openssl dgst` prints them.
TEST(DigestTest, DigestsOfAKnownMessage) {
  const struct {
    DigestAlgorithm algorithm;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {DigestAlgorithm::kSha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {DigestAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const size_t size = digestSize(c.algorithm);
    // Ties digestSize to the table, for example 16 bytes to 32 digits for MD5. It is an assertion
    // because the buffer sizes and the index below rest on size.
    ASSERT_EQ(size * 2, std::string_view(c.hex).size());
    // The extra byte keeps out[size] a valid index even for a digest of kMaxDigestSize bytes.
    std::vector<uint8_t> out(kMaxDigestSize + 1, 0xee);
    ASSERT_TRUE(computeDigest(c.algorithm, bytesOf("abc"), out));
    EXPECT_EQ(hexEncode(std::span<const uint8_t>(out).first(size)), c.hex);
    EXPECT_EQ(out[size], 0xee);  // nothing written past the digest
    // One byte too short: the call must refuse and leave the buffer as it was, not write a
    // truncated digest.
    std::vector<uint8_t> small(size - 1, 0xee);
    EXPECT_FALSE(computeDigest(c.algorithm, bytesOf("abc"), small));
    EXPECT_EQ(small, std::vector<uint8_t>(size - 1, 0xee));
  }
}

TEST(DigestTest, Sha256InPartsIsTheDigestOfTheWhole) {
  std::array<uint8_t, kSha256Size> whole{}, parts{}, empty{};
  ASSERT_TRUE(computeDigest(DigestAlgorithm::kSha256, bytesOf("abcdef"), whole));
  Sha256 digest;
  digest.update(bytesOf("ab"));
  // An empty piece, whose data pointer is null, must neither fail nor change the result.
  digest.update({});
  digest.update(bytesOf("cdef"));
  ASSERT_TRUE(digest.finish(parts));
  EXPECT_EQ(parts, whole);
  Sha256 nothing;
  ASSERT_TRUE(nothing.finish(empty));
  EXPECT_EQ(hexEncode(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kiln
