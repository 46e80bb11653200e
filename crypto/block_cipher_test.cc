/*
 * Checks the cipher's block functions, string wrappers and key derivation against a small
 * word-based model of the same algorithm. The model does its own framing and key setup, so equal
 * bytes confirm padding, byte order and key together, which a round trip alone could not show. It
 * also works on bare words, so a test can plant any length word in a block and probe the range
 * check on deciphering. The remaining tests cover size queries, refused sizes, work in place and
 * the 16-byte limit between copied and hashed pass phrases.
 */
#include "crypto/block_cipher.h"

#include "tools/fixtures/byte_writer.h"

#include "gtest/gtest.h"
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace kiln {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::pseudoRandomBytes;

// At 28 bytes this is over the 16-byte limit, so tests using it take the digest branch of the key
// derivation.
const std::string kDatabasePass = "VaultKit-AMF-Passphrase-2026";

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A second, independent XXTEA over an array of words, written from the published description of
// Corrected Block TEA, with its own framing and key derivation (OpenSSL's MD5).
struct Reference {
  static std::vector<uint32_t> key(std::string_view pass) {
    // Zero-filled first, because the copy below writes only pass.size() bytes and the rest of the
    // key must be zero.
    uint8_t bytes[16] = {};
    if (pass.size() > 16) {
      unsigned int length = 0;
      EVP_Digest(pass.data(), pass.size(), bytes, &length, EVP_md5(), nullptr);
    } else {
      std::memcpy(bytes, pass.data(), pass.size());
    }
    return words(Bytes(bytes, bytes + 16));
  }

  static std::vector<uint32_t> words(const Bytes& bytes) {
    std::vector<uint32_t> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
      // Little-endian: bytes 61 62 63 64 (hex) give 0x64636261. The top byte is widened to
      // uint32_t before its shift, since 0x80 or more shifted by 24 does not fit the int it would
      // otherwise be promoted to.
      v[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
             static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    }
    return v;
  }

  static Bytes bytes(const std::vector<uint32_t>& v) {
    Bytes out;
    for (uint32_t w : v) {
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(w >> shift));
    }
    return out;
  }

  static uint32_t mx(uint32_t sum, uint32_t y, uint32_t z, unsigned p, unsigned e,
                     const std::vector<uint32_t>& k) {
    // The mixing term that encode adds and decode subtracts, so both must pass the same sum,
    // neighbours and p. (p & 3) ^ e stays within 0 to 3 and picks the key word by position and
    // round. All arithmetic wraps modulo 2^32.
    return ((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
  }

  // Enciphers v in place. Needs at least one word, because it divides by n and reads v[n - 1]. The
  // round count falls with size: 32 for two words, 10 for eleven, 6 from 53 words on.
  static void encode(std::vector<uint32_t>& v, const std::vector<uint32_t>& k) {
    const unsigned n = static_cast<unsigned>(v.size());
    unsigned rounds = 6 + 52 / n;
    uint32_t sum = 0, z = v[n - 1], y;
    unsigned p;
    do {
      sum += 0x9E3779B9;
      const unsigned e = (sum >> 2) & 3;
      for (p = 0; p < n - 1; p++) {
        y = v[p + 1];
        // z takes the word's new value, so each step depends on the one before it. Decode has to
        // undo the steps in reverse order for this reason.
        z = v[p] += mx(sum, y, z, p, e, k);
      }
      y = v[0];
      // The last word wraps round to v[0], already updated in this round. p has been left at n - 1
      // by the loop, and the key choice relies on that.
      z = v[n - 1] += mx(sum, y, z, p, e, k);
    } while (--rounds);
  }

  static void decode(std::vector<uint32_t>& v, const std::vector<uint32_t>& k) {
    const unsigned n = static_cast<unsigned>(v.size());
    unsigned rounds = 6 + 52 / n;
    // Starts from the sum encode ended with, rounds times the constant modulo 2^32, and steps back
    // to 0 by the last round.
    uint32_t sum = rounds * 0x9E3779B9, y = v[0], z;
    unsigned p;
    do {
      const unsigned e = (sum >> 2) & 3;
      for (p = n - 1; p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= mx(sum, y, z, p, e, k);
      }
      // p is 0 here, and the left neighbour of word 0 is the last word. With n = 1 both neighbours
      // are the enciphered word itself, while encode mixed in the word as it stood before the
      // round, so decode does not invert encode for a single word.
      z = v[n - 1];
      y = v[0] -= mx(sum, y, z, p, e, k);
      sum -= 0x9E3779B9;
    } while (--rounds);
  }

  // Plaintext, zero padding to a word, then the length word; enciphered as one block.
  static Bytes encipher(const Bytes& plain, std::string_view pass) {
    Bytes framed = plain;
    // Rounds up to whole words with zero bytes: 5 becomes 8, while 8 stays 8. With the length
    // word, 5 plaintext bytes make a 12-byte block.
    framed.resize((plain.size() + 3) / 4 * 4);
    const uint32_t length = static_cast<uint32_t>(plain.size());
    for (int shift = 0; shift < 32; shift += 8)
      framed.push_back(static_cast<uint8_t>(length >> shift));
    return encipherWords(words(framed), pass);
  }

  // Skips the framing, so the caller chooses every word, the final length word included.
  static Bytes encipherWords(std::vector<uint32_t> v, std::string_view pass) {
    encode(v, key(pass));
    return bytes(v);
  }

  // Returns all deciphered words without judging the length word; the block passed in is left
  // unchanged.
  static std::vector<uint32_t> decipherWords(const Bytes& block, std::string_view pass) {
    std::vector<uint32_t> v = words(block);
    decode(v, key(pass));
    return v;
  }
};

// Eight spare bytes are enough, as padding takes at most 3 and the length word 4. The 0xAA fill
// makes bytes left unwritten show up in a comparison. Failure gives an empty result, which cannot
// equal a reference block of at least 4 bytes.
Bytes encipherToBytes(const Bytes& plain, std::string_view pass) {
  Bytes out(plain.size() + 8, 0xAA);
  const int length =
      encipherBlock(plain.data(), plain.size(), reinterpret_cast<const uint8_t*>(pass.data()),
                    pass.size(), out.data(), out.size());
  out.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return out;
}

// Deciphers in place, so block is overwritten even when the length word is then refused.
int decipherInto(Bytes& block, std::string_view pass) {
  return decipherBlock(block.data(), block.size(), reinterpret_cast<const uint8_t*>(pass.data()),
                       pass.size(), block.data(), block.size());
}

TEST(BlockCipherTest, EncipheredLengthIsPaddedPlaintextPlusLengthWord) {
  const struct {
    size_t plain;
    int enciphered;
  } kCases[] = {{0, 4}, {1, 8}, {3, 8}, {4, 8}, {5, 12}, {8, 12}, {9, 16}, {1000, 1004}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = pseudoRandomBytes(c.plain, 7);
    EXPECT_EQ(encipherBlock(plain.data(), plain.size(), nullptr, 0, nullptr, 0), c.enciphered);
    Bytes out(c.enciphered);
    EXPECT_EQ(encipherBlock(plain.data(), plain.size(), nullptr, 0, out.data(), out.size()),
              c.enciphered);
    // One byte short of the need must be refused, so the capacity check is exact.
    EXPECT_EQ(encipherBlock(plain.data(), plain.size(), nullptr, 0, out.data(), out.size() - 1),
              kCipherFailed);
    const std::string text(plain.begin(), plain.end());
    // The wrapper differs from the block function for empty text: it returns nothing, not the
    // 4-byte block holding only a length word.
    EXPECT_EQ(encipherString(text, kDatabasePass).size(), c.plain == 0 ? 0u : size_t(c.enciphered));
  }
}

// Known answers from the reference above, for every length up to ten words and pass phrases on
// both sides of the 16-byte boundary; deciphering the reference's output gives the plaintext back.
TEST(BlockCipherTest, AgreesWithReferenceXxtea) {
  const std::string kPasses[] = {
      "", "k", std::string("ab\0d", 4), "0123456789abcdef", "0123456789abcdefg", kDatabasePass};
  for (const std::string& pass : kPasses) {
    // Lengths 1 to 40 give blocks of 2 to 11 words, so the round count runs from 32 down to 10 and
    // every padding size occurs.
    for (size_t length = 0; length <= 40; ++length) {
      SCOPED_TRACE("pass '" + pass + "' length " + std::to_string(length));
      const Bytes plain = pseudoRandomBytes(length, static_cast<uint32_t>(length + pass.size()));
      const Bytes expected = Reference::encipher(plain, pass);
      EXPECT_EQ(encipherToBytes(plain, pass), expected);
      if (length == 0) continue;  // a one-word block does not decipher back
      Bytes block = expected;
      ASSERT_EQ(decipherInto(block, pass), static_cast<int>(length));
      EXPECT_EQ(Bytes(block.begin(), block.begin() + length), plain);
      // The first byte after the plaintext is zeroed; padding stays zero.
      for (size_t i = length; i < block.size() - 4; ++i) EXPECT_EQ(block[i], 0) << i;
      // Checked apart from the loop because a length that is a multiple of 4 has no padding. For
      // length 4 the loop is empty and block[4] is the low byte of the length word, overwritten by
      // the terminator.
      EXPECT_EQ(block[length], 0);
    }
  }
}

TEST(BlockCipherTest, StringRoundTripKeepsEmbeddedZeroBytes) {
  // Explicit sizes keep the zero bytes that a plain literal conversion would cut off. They must
  // come back as data, told apart from padding only by the stored length.
  const std::string kPlains[] = {
      std::string("\0", 1),        std::string("a\0b", 3),
      std::string("\0\0\0\0", 4),  std::string("trailing zeros\0\0\0", 17),
      std::string("\0leading", 8), "{\"amf\":1}",
  };
  for (const std::string& plain : kPlains) {
    SCOPED_TRACE(plain.size());
    const std::string cipher = encipherString(plain, kDatabasePass);
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(decipherString(cipher, kDatabasePass), plain);
  }
  // 100000 bytes make 25001 words, where 52 / n is 0 and the minimum of 6 rounds applies.
  const Bytes big = pseudoRandomBytes(100000, 3);
  const std::string plain(big.begin(), big.end());
  EXPECT_EQ(decipherString(encipherString(plain, kDatabasePass), kDatabasePass), plain);
}

TEST(BlockCipherTest, EmptyInputGivesEmptyString) {
  EXPECT_EQ(encipherString("", kDatabasePass), "");
  EXPECT_EQ(decipherString("", kDatabasePass), "");
}

TEST(BlockCipherTest, WrongPassPhraseGivesEmptyString) {
  // The second entry differs from the right pass phrase only in its last character. Rejection
  // rests on the deciphered length word falling outside the block: for length 1 only the values 0
  // to 4 would be accepted.
  const std::string kOthers[] = {"", "VaultKit-AMF-Passphrase-2025", "short"};
  for (size_t length : {1, 4, 5, 64, 1001}) {
    const Bytes bytes = pseudoRandomBytes(length, 11);
    const std::string cipher =
        encipherString(std::string(bytes.begin(), bytes.end()), kDatabasePass);
    for (const std::string& other : kOthers) {
      SCOPED_TRACE(other + " " + std::to_string(length));
      EXPECT_EQ(decipherString(cipher, other), "");
    }
  }
}

TEST(BlockCipherTest, DecipherBlockRejectsBadSizes) {
  Bytes buffer(16);
  constexpr size_t kSizeQuery = SIZE_MAX;  // capacity meaning "no destination"
  const struct {
    size_t length;
    size_t capacity;
    int expected;
  } kCases[] = {
      {6, 16, kCipherFailed},          // not whole words
      {6, kSizeQuery, kCipherFailed},  // not whole words, size query
      {0, 16, kCipherFailed},          // nothing to decipher into a buffer
      {0, kSizeQuery, 0},              // size query of nothing
      {8, kSizeQuery, 8},
      {12, 8, kCipherFailed},  // buffer too small
      {0x7FFFFFFC, kSizeQuery, 0x7FFFFFFC},
      {size_t{0x80000000}, kSizeQuery, kCipherFailed},  // beyond the int result
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const bool query = c.capacity == kSizeQuery;
    // The marker is turned into a null destination with capacity 0. Lengths far beyond the 16-byte
    // buffer can be used because a size query returns after the size checks without reading the
    // source.
    EXPECT_EQ(decipherBlock(buffer.data(), c.length, nullptr, 0, query ? nullptr : buffer.data(),
                            query ? 0 : c.capacity),
              c.expected);
  }
  EXPECT_EQ(decipherBlock(nullptr, 8, nullptr, 0, buffer.data(), buffer.size()), kCipherFailed);
}

TEST(BlockCipherTest, EncipherBlockRejectsLengthsBeyondTheLengthWord) {
  uint8_t byte = 0;
  // 0x7FFFFFF7 rounds up to 0x7FFFFFF8, and the length word brings it to 0x7FFFFFFC, which still
  // fits an int.
  EXPECT_EQ(encipherBlock(&byte, kMaxCipherPlainLength, nullptr, 0, nullptr, 0), 0x7FFFFFFC);
  EXPECT_EQ(encipherBlock(&byte, kMaxCipherPlainLength + 1, nullptr, 0, nullptr, 0), kCipherFailed);
  EXPECT_EQ(encipherBlock(&byte, SIZE_MAX, nullptr, 0, nullptr, 0), kCipherFailed);
  // The capacity is as large as it can be, so only the length limit can refuse this call. It must
  // do so before rounding up, where SIZE_MAX + 3 would wrap to 2.
  EXPECT_EQ(encipherBlock(&byte, SIZE_MAX, nullptr, 0, &byte, SIZE_MAX), kCipherFailed);
  EXPECT_EQ(encipherBlock(nullptr, 3, nullptr, 0, nullptr, 0), kCipherFailed);
}

// Blocks whose length word, once deciphered, is set by hand: only 0 .. 4 * (n - 1) is accepted.
TEST(BlockCipherTest, DecipheredLengthWordOutsideBlockGivesMinusOne) {
  const struct {
    uint32_t lengthWord;
    int expected;
  } kCases[] = {
      {0, 0},
      {1, 1},
      {8, 8},
      {9, kCipherFailed},
      {12, kCipherFailed},
      {0x7FFFFFFF, kCipherFailed},
      {0x80000000, kCipherFailed},
      {0xFFFFFFFF, kCipherFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lengthWord);
    // Two payload words and the length word: the payload holds 8 bytes, so 8 is the last accepted
    // length and 9 the first refused.
    Bytes block = Reference::encipherWords({0x64636261, 0x68676665, c.lengthWord}, kDatabasePass);
    EXPECT_EQ(decipherInto(block, kDatabasePass), c.expected);
    if (c.expected >= 0) {
      EXPECT_EQ(block[c.expected], 0);
    }
  }
  // A stored length of 0 deciphers but is not a plaintext.
  const Bytes empty = Reference::encipherWords({1, 2, 0}, kDatabasePass);
  EXPECT_EQ(decipherString(std::string(empty.begin(), empty.end()), kDatabasePass), "");
}

TEST(BlockCipherTest, OneWordBlockWritesFatalLineAndGoesOn) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Bytes block = pseudoRandomBytes(4, seed);
    // Computed before the call below, which overwrites block.
    const uint32_t word = Reference::decipherWords(block, kDatabasePass)[0];
    testing::internal::CaptureStderr();
    const int result = decipherInto(block, kDatabasePass);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fatal: n=0\n");
    // A lone word is itself the length word and leaves no room for plaintext, so 0 is the only
    // length accepted.
    EXPECT_EQ(result, word == 0 ? 0 : kCipherFailed);
    // Holds in both outcomes: a refused block keeps its deciphered word, and an accepted one is
    // zero already, so the terminator changes nothing.
    EXPECT_EQ(Reference::words(block)[0], word);
  }
}

TEST(BlockCipherTest, WorksInPlace) {
  const Bytes plain = pseudoRandomBytes(21, 5);
  Bytes buffer = plain;
  buffer.resize(plain.size() + 8);
  const int length = encipherBlock(buffer.data(), plain.size(),
                                   reinterpret_cast<const uint8_t*>(kDatabasePass.data()),
                                   kDatabasePass.size(), buffer.data(), buffer.size());
  ASSERT_EQ(length, 28);
  // Cuts the 29-byte buffer to the 28 bytes of the block (21 padded to 24, plus 4), since
  // deciphering takes only whole words.
  buffer.resize(28);
  EXPECT_EQ(buffer, Reference::encipher(plain, kDatabasePass));
  ASSERT_EQ(decipherInto(buffer, kDatabasePass), 21);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 21), plain);
}

Bytes keyOf(std::string_view pass) {
  // The non-zero fill shows whether the derivation writes all 16 bytes, the zero padding included.
  Bytes key(kCipherKeySize, 0xEE);
  deriveCipherKey(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), key.data());
  return key;
}

TEST(BlockCipherTest, ShortPassPhrasesAreUsedDirectlyLongerOnesHashed) {
  const std::string pass16 = "0123456789abcdef";
  EXPECT_EQ(keyOf(pass16), toBytes(pass16));
  EXPECT_EQ(keyOf("abc"), toBytes(std::string("abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)));
  EXPECT_EQ(keyOf(""), Bytes(16, 0));
  Bytes nullKey(16, 0xEE);
  // A length of 20 would select the digest branch, so the null check has to win over the length.
  deriveCipherKey(nullptr, 20, nullKey.data());
  EXPECT_EQ(nullKey, Bytes(16, 0));

  const std::string pass17 = pass16 + "g";
  uint8_t md5[16];
  unsigned int md5Length = 0;
  EVP_Digest(pass17.data(), pass17.size(), md5, &md5Length, EVP_md5(), nullptr);
  EXPECT_EQ(keyOf(pass17), Bytes(md5, md5 + 16));
  EVP_Digest(kDatabasePass.data(), kDatabasePass.size(), md5, &md5Length, EVP_md5(), nullptr);
  EXPECT_EQ(keyOf(kDatabasePass), Bytes(md5, md5 + 16));
}

TEST(BlockCipherTest, TrailingZeroBytesOfShortPassPhrasesMakeNoDifference) {
  const std::string plain = "feature database body";
  const std::string cipher = encipherString(plain, "key");
  // 13 zeros bring the 3-byte pass phrase to exactly 16 bytes, the longest that is still copied.
  for (size_t zeros = 1; zeros <= 13; ++zeros) {
    SCOPED_TRACE(zeros);
    const std::string padded = "key" + std::string(zeros, '\0');
    EXPECT_EQ(keyOf(padded), keyOf("key"));
    EXPECT_EQ(encipherString(plain, padded), cipher);
    EXPECT_EQ(decipherString(cipher, padded), plain);
  }
  // Past 16 bytes the pass phrase is hashed, so one more zero byte changes the key.
  const std::string pass16 = "key" + std::string(13, '\0');
  EXPECT_NE(keyOf(pass16 + std::string(1, '\0')), keyOf(pass16));
  EXPECT_EQ(decipherString(cipher, pass16 + std::string(1, '\0')), "");
}

}  // namespace
}  // namespace kiln
