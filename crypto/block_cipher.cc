/*
 * Enciphers byte blocks with XXTEA under a 16-byte key derived from a pass phrase. The plain text
 * is zero-padded to whole words and followed by a word with its true length, which is enciphered
 * along with it; deciphering reads that word back to find where the text ends and rejects a length
 * that cannot fit. The block functions work in the caller's buffer, and the string functions wrap
 * them with buffers of sufficient size.
 */
#include "crypto/block_cipher.h"

#include "base/little_endian.h"
#include "crypto/md5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kiln {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr size_t kWordSize = 4;
// The largest 32-bit int, since block lengths are returned as int.
constexpr size_t kMaxBlockLength = 0x7FFFFFFF;

// The block is kept as bytes and every word is loaded and stored little-endian, so the cipher
// gives the same bytes on any host and needs no aligned copy of the buffer.
uint32_t loadWord(const uint8_t* block, size_t index) {
  return loadLe32(block + index * kWordSize);
}

void storeWord(uint8_t* block, size_t index, uint32_t value) {
  storeLe32(block + index * kWordSize, value);
}

struct CipherKey {
  uint32_t words[4];
};

CipherKey keyFromPass(const uint8_t* pass, size_t passLength) {
  uint8_t bytes[kCipherKeySize];
  deriveCipherKey(pass, passLength, bytes);
  CipherKey key;
  for (size_t i = 0; i < 4; ++i) key.words[i] = loadWord(bytes, i);
  return key;
}

// The XXTEA mixing function of word p with its neighbours y (after) and z (before).
uint32_t mix(uint32_t y, uint32_t z, uint32_t sum, size_t p, uint32_t e, const CipherKey& key) {
  // XOR with e reorders the key words from cycle to cycle. The first sum, 0x9E3779B9, gives e = 2,
  // so words 0 to 3 use key words 2, 3, 0, 1.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
         ((sum ^ y) + (key.words[(p & 3) ^ e] ^ z));
}

// Short blocks get more cycles: 58 for one word, 32 for two, 6 from 53 words on. n must not be 0;
// the length word guarantees that when enciphering, and decipherBlock rejects empty input.
uint32_t cycleCount(size_t n) { return static_cast<uint32_t>(6 + 52 / n); }

// With n == 1 each cycle is only the wrap-around step, the single word being both neighbours.
void encipherWords(uint8_t* block, size_t n, const CipherKey& key) {
  uint32_t sum = 0;
  // The block is circular: the last word is the predecessor of word 0.
  uint32_t z = loadWord(block, n - 1);
  for (uint32_t cycles = cycleCount(n); cycles > 0; --cycles) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    for (size_t p = 0; p + 1 < n; ++p) {
      const uint32_t y = loadWord(block, p + 1);
      z = loadWord(block, p) + mix(y, z, sum, p, e, key);
      storeWord(block, p, z);
    }
    // Word 0 was already rewritten in this cycle when n > 1, and deciphering relies on the last
    // word having been mixed with that new value.
    const uint32_t y = loadWord(block, 0);
    z = loadWord(block, n - 1) + mix(y, z, sum, n - 1, e, key);
    storeWord(block, n - 1, z);
  }
}

void decipherWords(uint8_t* block, size_t n, const CipherKey& key) {
  const uint32_t cycles = cycleCount(n);
  // Starts from the sum the last enciphering cycle used; the product wraps modulo 2^32 just as the
  // repeated additions did.
  uint32_t sum = cycles * kDelta;
  uint32_t y = loadWord(block, 0);
  for (uint32_t left = cycles; left > 0; --left) {
    const uint32_t e = (sum >> 2) & 3;
    // Undoes the steps in reverse order, last word first, so that each mix() sees the same
    // neighbours as when enciphering.
    for (size_t p = n - 1; p > 0; --p) {
      const uint32_t z = loadWord(block, p - 1);
      y = loadWord(block, p) - mix(y, z, sum, p, e, key);
      storeWord(block, p, y);
    }
    const uint32_t z = loadWord(block, n - 1);
    y = loadWord(block, 0) - mix(y, z, sum, 0, e, key);
    storeWord(block, 0, y);
    sum -= kDelta;
  }
}

}  // namespace

void deriveCipherKey(const uint8_t* pass, size_t passLength, uint8_t key[kCipherKeySize]) {
  std::memset(key, 0, kCipherKeySize);
  if (pass == nullptr || passLength == 0) return;
  // Short pass phrases are used as they are, with the zeros from above filling the rest; longer
  // ones are replaced by their MD5 digest.
  if (passLength <= kCipherKeySize) {
    std::memcpy(key, pass, passLength);
    return;
  }
  // Md5::update takes a 32-bit length; feed longer pass phrases in pieces.
  Md5 md5;
  for (size_t done = 0; done < passLength;) {
    const size_t piece = std::min<size_t>(passLength - done, 0x40000000);
    md5.update(pass + done, static_cast<uint32_t>(piece));
    done += piece;
  }
  md5.finalize();
  std::unique_ptr<uint8_t[]> digest = md5.rawDigest();
  std::memcpy(key, digest.get(), kCipherKeySize);
}

int encipherBlock(const uint8_t* src, size_t srcLength, const uint8_t* pass, size_t passLength,
                  uint8_t* dst, size_t dstCapacity) {
  if (srcLength > kMaxCipherPlainLength) return kCipherFailed;
  if (src == nullptr && srcLength > 0) return kCipherFailed;
  // Five bytes pad to 8, plus the length word gives 12. A null dst asks for this size without
  // enciphering; empty input still yields one word.
  const size_t padded = (srcLength + kWordSize - 1) / kWordSize * kWordSize;
  const size_t outLength = padded + kWordSize;
  if (dst == nullptr) return static_cast<int>(outLength);
  if (dstCapacity < outLength) return kCipherFailed;

  // memmove allows src and dst to overlap, so a block can be enciphered in place.
  if (srcLength > 0 && dst != src) std::memmove(dst, src, srcLength);
  std::memset(dst + srcLength, 0, padded - srcLength);
  storeWord(dst, padded / kWordSize, static_cast<uint32_t>(srcLength));
  encipherWords(dst, outLength / kWordSize, keyFromPass(pass, passLength));
  return static_cast<int>(outLength);
}

int decipherBlock(const uint8_t* src, size_t srcLength, const uint8_t* pass, size_t passLength,
                  uint8_t* dst, size_t dstCapacity) {
  if (srcLength % kWordSize != 0 || srcLength > kMaxBlockLength) return kCipherFailed;
  if (src == nullptr && srcLength > 0) return kCipherFailed;
  // With a null dst the answer is the buffer size needed, not the length of the text, which is
  // known only after deciphering.
  if (dst == nullptr) return static_cast<int>(srcLength);
  if (dstCapacity < srcLength || srcLength == 0) return kCipherFailed;

  if (dst != src) std::memmove(dst, src, srcLength);
  const size_t n = srcLength / kWordSize;
  if (n == 1) {
    std::fputs("fatal: n=0\n", stderr);
    std::fflush(stderr);
  }
  decipherWords(dst, n, keyFromPass(pass, passLength));

  const auto length = static_cast<int32_t>(loadWord(dst, n - 1));
  // For 12 bytes n is 3 and the length may be at most 8, so the terminator below lands no further
  // than the first byte of the length word, inside dst. On failure dst has already been
  // overwritten.
  if (length < 0 || static_cast<size_t>(length) > kWordSize * (n - 1)) return kCipherFailed;
  dst[length] = 0;
  return length;
}

std::string encipherString(std::string_view plain, std::string_view passPhrase) {
  if (plain.empty() || plain.size() > kMaxCipherPlainLength) return {};
  // Padding adds at most 3 bytes and the length word 4, so 8 extra suffice; 5 bytes use 12 of 13,
  // and the resize below trims the rest.
  std::string out(plain.size() + 8, '\0');
  const int length =
      encipherBlock(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                    reinterpret_cast<const uint8_t*>(passPhrase.data()), passPhrase.size(),
                    reinterpret_cast<uint8_t*>(out.data()), out.size());
  if (length <= 0) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string decipherString(std::string_view cipher, std::string_view passPhrase) {
  if (cipher.empty()) return {};
  std::string out(cipher.size(), '\0');
  const int length =
      decipherBlock(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(),
                    reinterpret_cast<const uint8_t*>(passPhrase.data()), passPhrase.size(),
                    reinterpret_cast<uint8_t*>(out.data()), out.size());
  // A deciphered length of 0 and a failure both give the empty string, so callers cannot tell them
  // apart.
  if (length <= 0) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace kiln
