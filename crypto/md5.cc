/*
 * Computes MD5 over a byte stream that arrives in pieces of any size. update counts the bits and
 * gathers bytes in buffer_ until a 64-byte block is full, and transform folds full blocks into
 * state_; finalize sends the padding and the length through update as well, then writes state_ out
 * to digest_. The fill level of buffer_ is not stored but derived from countLow_, so the counters
 * and the buffer must change together.
 */
#include "crypto/md5.h"

#include "base/little_endian.h"

#include <cstdio>
#include <cstring>

namespace kiln {
namespace {

void writeMisuseLine(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// n must lie in 1..31, because shifting a 32-bit value by 32 is undefined; the steps below use 4
// to 23.
uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step of each round: a += f(b, c, d) + word + constant, rotate, add b.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  (a) = rotateLeft((a) + f((b), (c), (d)) + (x) + (t), (s)) + (b)

inline uint32_t roundF(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t roundG(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t roundH(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t roundI(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

Md5::Md5() { init(); }

void Md5::init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  countLow_ = 0;
  countHigh_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  finalized_ = false;
}

void Md5::update(const void* data, uint32_t length) {
  if (finalized_) {
    writeMisuseLine("MD5::update:  Can't update a finalized digest!");
    return;
  }
  // Returning before the counters change matters: a length counted without its bytes would shift
  // the fill level and the final bit count.
  if (data == nullptr || length == 0) return;
  const auto* input = static_cast<const uint8_t*>(data);
  // Bytes already waiting in buffer_: after 100 bytes countLow_ is 800, and 800 >> 3 is 100, which
  // leaves 36 in the open block.
  const uint32_t index = (countLow_ >> 3) & 63;
  const uint32_t bits = length << 3;
  countLow_ += bits;
  // A sum smaller than what was added has wrapped: 0xFFFFFFF8 + 8 gives 0, so one is carried.
  // length << 3 drops the top three bits of length, and length >> 29 adds them to the high word.
  if (countLow_ < bits) ++countHigh_;
  countHigh_ += length >> 29;

  const uint32_t room = kBlockSize - index;
  if (length < room) {
    std::memcpy(buffer_ + index, input, length);
    return;
  }
  // Completes the open block, hashes whole blocks straight from the input and keeps the tail. With
  // index 60 and length 200, 4 bytes complete the block, three blocks take 192 and the last 4 wait
  // in buffer_.
  std::memcpy(buffer_ + index, input, room);
  transform(buffer_);
  uint32_t done = room;
  for (; length - done >= kBlockSize; done += kBlockSize) transform(input + done);
  std::memcpy(buffer_, input + done, length - done);
}

void Md5::finalize() {
  if (finalized_) {
    writeMisuseLine("MD5::finalize:  Already finalized this digest!");
    return;
  }
  // Taken before the padding goes in, because update adds the padding's own bits to the counters.
  uint8_t bitCount[8];
  storeLe32(bitCount, countLow_);
  storeLe32(bitCount + 4, countHigh_);
  // Pad with 0x80 and zeros so that the count lands in the last 8 bytes of a block.
  static const uint8_t kPadding[kBlockSize] = {0x80};
  const uint32_t index = (countLow_ >> 3) & 63;
  // With 55 bytes waiting, 1 byte of padding reaches 56; with 56 it takes 64, the whole of
  // kPadding, and runs into another block. The 8 count bytes then complete that block, so the last
  // update transforms it and state_ is final.
  update(kPadding, index < 56 ? 56 - index : 120 - index);
  update(bitCount, sizeof bitCount);
  for (int i = 0; i < 4; ++i) storeLe32(digest_ + 4 * i, state_[i]);
  // Set last, since the two update calls above would be refused otherwise.
  finalized_ = true;
}

std::unique_ptr<uint8_t[]> Md5::rawDigest() const {
  if (!finalized_) {
    writeMisuseLine("MD5::raw_digest:  Can't get digest if you haven't finalized the digest!");
    return nullptr;
  }
  auto copy = std::make_unique<uint8_t[]>(kMd5DigestSize);
  std::memcpy(copy.get(), digest_, kMd5DigestSize);
  return copy;
}

// The four rounds use each of the 16 words once, step i taking word i, 5i + 1, 3i + 5 and 7i
// modulo 16 respectively. Each step reads what the one before it wrote, so their order is fixed.
void Md5::transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = loadLe32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  MD5_STEP(roundF, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(roundF, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(roundF, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(roundF, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(roundF, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(roundF, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(roundF, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(roundF, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(roundF, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(roundF, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(roundF, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(roundF, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(roundF, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(roundF, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(roundF, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(roundF, b, c, d, a, x[15], 22, 0x49b40821);

  MD5_STEP(roundG, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(roundG, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(roundG, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(roundG, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(roundG, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(roundG, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(roundG, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(roundG, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(roundG, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(roundG, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(roundG, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(roundG, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(roundG, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(roundG, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(roundG, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(roundG, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  MD5_STEP(roundH, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(roundH, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(roundH, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(roundH, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(roundH, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(roundH, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(roundH, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(roundH, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(roundH, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(roundH, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(roundH, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(roundH, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(roundH, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(roundH, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(roundH, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(roundH, b, c, d, a, x[2], 23, 0xc4ac5665);

  MD5_STEP(roundI, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(roundI, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(roundI, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(roundI, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(roundI, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(roundI, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(roundI, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(roundI, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(roundI, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(roundI, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(roundI, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(roundI, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(roundI, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(roundI, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(roundI, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(roundI, b, c, d, a, x[9], 21, 0xeb86d391);

  // Added to the old state, modulo 2^32, so that the result depends on the earlier blocks as well
  // as on this one.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef MD5_STEP

}  // namespace kiln
