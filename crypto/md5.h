// Md5 is an incremental MD5 (RFC 1321) calculator: feed bytes with update(), close with finalize(),
// read the 16-byte digest with rawDigest().
//
// Call order: init (done by the constructor), any number of update, finalize, then rawDigest any
// number of times; init starts over. Misuse (update or finalize after finalize, rawDigest before
// it) never throws and never changes the object: it writes one line to stderr and is ignored.
// One object per thread; distinct objects share nothing.
#ifndef AMSCAN_CRYPTO_MD5_H_
#define AMSCAN_CRYPTO_MD5_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiln {

inline constexpr size_t kMd5DigestSize = 16;

class Md5 {
 public:
  Md5();  // calls init()

  // Back to the initial state: no bytes seen, not finalized.
  void init();
  // Appends length bytes from data. After finalize it writes
  // "MD5::update:  Can't update a finalized digest!" and changes nothing. A null data with a
  // non-zero length is ignored.
  void update(const void* data, uint32_t length);
  // Pads, appends the bit count and stores the digest. A second call writes
  // "MD5::finalize:  Already finalized this digest!" and changes nothing.
  void finalize();
  // A new 16-byte copy of the digest, owned by the caller. Before finalize it writes
  // "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!" and returns null.
  std::unique_ptr<uint8_t[]> rawDigest() const;

 private:
  static constexpr size_t kBlockSize = 64;

  void transform(const uint8_t* block);

  uint32_t state_[4];
  uint32_t countLow_;   // message length in bits, low word
  uint32_t countHigh_;  // high word
  uint8_t buffer_[kBlockSize];
  uint8_t digest_[kMd5DigestSize];
  bool finalized_;
};

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_MD5_H_
