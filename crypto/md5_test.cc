/*
 * Tests the incremental MD5 against the RFC's digests and against OpenSSL, then its behaviour when
 * calls come out of order. md5InPieces runs the whole sequence of update and finalize for a chosen
 * piece size, so one input can be checked with many splits. The misuse tests capture stderr around
 * the refused call and then read the digest, to show that the state did not change.
 */
#include "crypto/md5.h"

#include "base/hex.h"
#include "tools/fixtures/byte_writer.h"

#include "gtest/gtest.h"
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kiln {
namespace {

std::string toHex(const uint8_t* bytes, size_t length) { return hexEncode({bytes, length}); }

// Deterministic bytes that cover every value, zero included.
std::vector<uint8_t> sampleBytes(size_t length) {
  // The fixed seed makes a failure at some length repeatable.
  return fixtures::pseudoRandomBytes(length, 0x12345678);
}

std::string opensslMd5(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  return toHex(digest, length);
}

std::string digestHex(const Md5& md5) {
  std::unique_ptr<uint8_t[]> digest = md5.rawDigest();
  // A missing digest becomes the text "null", so a comparison fails with a readable message
  // instead of dereferencing a null pointer.
  return digest ? toHex(digest.get(), kMd5DigestSize) : "null";
}

// Feeds data in pieces of at most `piece` bytes.
std::string md5InPieces(const std::vector<uint8_t>& data, size_t piece) {
  Md5 md5;
  // piece must not be zero, or the loop would not advance. Empty data makes no update call at all,
  // so finalize then works on a fresh object.
  for (size_t done = 0; done < data.size(); done += piece) {
    const size_t n = std::min(piece, data.size() - done);
    md5.update(data.data() + done, static_cast<uint32_t>(n));
  }
  md5.finalize();
  return digestHex(md5);
}

TEST(Md5Test, RfcVectorsGiveRfcDigests) {
  const struct {
    const char* text;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    // At 64 the 80-character vector arrives as 64 + 16 bytes, one full block and a remainder; the
    // shorter vectors go in one call.
    EXPECT_EQ(md5InPieces({text.begin(), text.end()}, 64), c.digest);
    EXPECT_EQ(md5InPieces({text.begin(), text.end()}, 1), c.digest);
  }
}

// Lengths 0..200 cross every padding case (55 pads to 56, 56 needs a second block) and every
// buffer fill level of a split update.
TEST(Md5Test, AgreesWithOpenSslForEveryLengthWholeOrInPieces) {
  for (size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> data = sampleBytes(length);
    const std::string expected = opensslMd5(data);
    // A piece longer than the data passes it in a single update.
    EXPECT_EQ(md5InPieces(data, length + 1), expected);
    EXPECT_EQ(md5InPieces(data, 1), expected);
    // 7 does not divide 64, so pieces straddle block boundaries: nine fill 63 bytes and the tenth
    // puts one byte in the first block and six in the next.
    EXPECT_EQ(md5InPieces(data, 7), expected);
    // 63 leaves the buffer one byte short of a block, so the next update has to complete it first.
    EXPECT_EQ(md5InPieces(data, 63), expected);
    // 65 is a whole block plus one byte to keep, so the following update starts with a partly
    // filled buffer.
    EXPECT_EQ(md5InPieces(data, 65), expected);
  }
}

TEST(Md5Test, AgreesWithOpenSslForOneMebibyte) {
  // 2^20 bytes are 2^23 bits, so the length field needs more than its two lowest bytes, unlike in
  // the short cases.
  const std::vector<uint8_t> data = sampleBytes(size_t{1} << 20);
  const std::string expected = opensslMd5(data);
  EXPECT_EQ(md5InPieces(data, data.size()), expected);
  EXPECT_EQ(md5InPieces(data, 1), expected);
  // 1000 is 15 blocks and 40 bytes, so the buffer's fill level changes from call to call.
  EXPECT_EQ(md5InPieces(data, 1000), expected);
}

TEST(Md5Test, UpdateAfterFinalizeWritesLineAndKeepsDigest) {
  Md5 md5;
  md5.update("abc", 3);
  md5.finalize();
  // Capturing starts after the valid calls, so the text compared comes from the refused one alone.
  testing::internal::CaptureStderr();
  md5.update("x", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MD5::update:  Can't update a finalized digest!\n");
  EXPECT_EQ(digestHex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, FinalizeTwiceWritesLineAndKeepsDigest) {
  Md5 md5;
  md5.update("abc", 3);
  md5.finalize();
  testing::internal::CaptureStderr();
  md5.finalize();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MD5::finalize:  Already finalized this digest!\n");
  // Had the second call padded and hashed again, this would no longer be the digest of "abc".
  EXPECT_EQ(digestHex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, RawDigestBeforeFinalizeWritesLineAndGivesNull) {
  Md5 md5;
  md5.update("abc", 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5.rawDigest(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n");
  // The refused call changed nothing: the digest still covers "abc".
  md5.finalize();
  EXPECT_EQ(digestHex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, InitStartsOverAfterFinalize) {
  Md5 md5;
  md5.update("message digest", 14);
  md5.finalize();
  md5.init();
  testing::internal::CaptureStderr();
  // init must withdraw the old digest as well as reset the sums; the object counts as not
  // finalized again.
  EXPECT_EQ(md5.rawDigest(), nullptr);
  // Ends the capture and drops the expected line, whose text another test checks.
  testing::internal::GetCapturedStderr();
  md5.update("abc", 3);
  md5.finalize();
  EXPECT_EQ(digestHex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, RawDigestGivesIndependentCopies) {
  Md5 md5;
  md5.finalize();
  std::unique_ptr<uint8_t[]> first = md5.rawDigest();
  // Damages the first copy; if it shared storage with the object, the next rawDigest would show
  // the changed byte.
  first[0] ^= 0xFF;
  EXPECT_EQ(digestHex(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, NullDataIsIgnored) {
  Md5 md5;
  // The length must not be counted either: the result has to equal the digest of an empty message,
  // and the bit count is part of what is hashed.
  md5.update(nullptr, 100);
  md5.finalize();
  EXPECT_EQ(digestHex(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace kiln
