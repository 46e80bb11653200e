// Reading ASN.1 elements of certificates, PKCS#7 blocks and public keys: one element at a time,
// each a view into bytes the caller owns. Lengths are definite (short or long form, leading zero
// bytes accepted, at most four length bytes) and, where asked, indefinite for constructed
// elements (BER, ended by two zero bytes); tags are single bytes (tag numbers below 31). Nesting
// of indefinite lengths is bounded, so no input recurses without end.
//
// Plain functions and a cursor over borrowed bytes; any thread.
#ifndef AMSCAN_CRYPTO_DER_READER_H_
#define AMSCAN_CRYPTO_DER_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln {

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerObjectId = 0x06;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;
inline constexpr uint8_t kDerConstructed = 0x20;
inline constexpr uint8_t kDerContext0 = 0xa0;  // [0], constructed
inline constexpr uint8_t kDerContext1 = 0xa1;  // [1], constructed

// Indefinite lengths nested deeper than this do not read.
inline constexpr int kDerMaxDepth = 32;

enum class DerLengths { kDefiniteOnly, kIndefiniteToo };

// One element: its tag byte, its bytes as they stand (header, contents and, for an indefinite
// length, the end-of-contents octets), and its contents (without those octets).
struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;
  std::span<const uint8_t> contents;
  bool indefinite = false;
};

// The element at the start of `in`. False, `out` unspecified, when `in` does not start with a
// whole element of the allowed forms (a multi-byte tag, a length past the end, an indefinite
// length on a primitive element or where only definite ones are allowed, nesting too deep).
bool readDerElement(std::span<const uint8_t> in, DerElement& out,
                    DerLengths lengths = DerLengths::kIndefiniteToo);

// The elements one after another, as the contents of a SEQUENCE or SET hold them. "rest" must
// outlive the cursor.
class DerCursor {
 public:
  explicit DerCursor(std::span<const uint8_t> rest,
                     DerLengths lengths = DerLengths::kIndefiniteToo)
      : rest_(rest), lengths_(lengths) {}

  bool atEnd() const { return rest_.empty(); }
  std::span<const uint8_t> rest() const { return rest_; }
  // The next element, which must carry `tag`; false, and nothing taken, otherwise.
  bool next(uint8_t tag, DerElement& out);
  // The next element when it carries `tag`; false, and nothing taken, when it is absent or
  // carries another tag.
  bool optional(uint8_t tag, DerElement& out) { return next(tag, out); }
  // The next element whatever its tag; false when none reads.
  bool any(DerElement& out);

 private:
  std::span<const uint8_t> rest_;
  DerLengths lengths_;
};

// An INTEGER's contents without the sign bytes a minimal encoding leaves out (BER writers may
// leave a redundant 0x00 or 0xff in front).
std::span<const uint8_t> minimalInteger(std::span<const uint8_t> contents);

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_DER_READER_H_
