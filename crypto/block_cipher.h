// The block cipher of the database body: Corrected Block TEA (XXTEA) over one block of
// little-endian 32-bit words, keyed from a pass phrase.
//
// Framing: the plaintext bytes, zero bytes up to a multiple of 4, then one little-endian word with
// the plaintext length; the whole block is enciphered at once. A block therefore takes
// 4 * ceil(length / 4) + 4 bytes. A wrong pass phrase is detected only through the deciphered
// length word.
//
// Pure functions over caller buffers: no shared state, any number of threads may call them at once.
// Nothing here allocates except the string wrappers' result. The only output besides the results
// is the line "fatal: n=0" on stderr when a one-word block is deciphered.
#ifndef AMSCAN_CRYPTO_BLOCK_CIPHER_H_
#define AMSCAN_CRYPTO_BLOCK_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

inline constexpr size_t kCipherKeySize = 16;
inline constexpr int kCipherFailed = -1;
// Longest plaintext a block can frame: its block length must still fit an int.
inline constexpr size_t kMaxCipherPlainLength = 0x7FFFFFFF - 8;

// Fills key: a pass phrase longer than 16 bytes is replaced by its MD5 digest; a shorter one is
// copied and zero-padded (so trailing zero bytes make no difference); an empty or null one gives
// the all-zero key.
void deriveCipherKey(const uint8_t* pass, size_t passLength, uint8_t key[kCipherKeySize]);

// Frames and enciphers srcLength bytes of src into dst; src and dst may be the same buffer (or
// overlap). Returns the enciphered length; with dst null only returns that length. Returns -1
// (kCipherFailed) when srcLength exceeds kMaxCipherPlainLength, when dstCapacity is smaller than
// the enciphered length, or when src is null with srcLength > 0.
int encipherBlock(const uint8_t* src, size_t srcLength, const uint8_t* pass, size_t passLength,
                  uint8_t* dst, size_t dstCapacity);

// Deciphers the srcLength-byte block src into dst (same buffer or overlap allowed) and returns the
// plaintext length; dst[length] is set to zero, so the plaintext is zero-terminated inside the
// block. With dst null returns srcLength after the size checks. Returns -1 (kCipherFailed) when
// srcLength is not a multiple of 4 or exceeds INT32_MAX, when dst is given and srcLength is 0 or
// dstCapacity < srcLength, when src is null with srcLength > 0, and when the deciphered length
// word is negative or beyond the block (wrong pass phrase or damaged data); dst then holds the
// deciphered words. A one-word block writes "fatal: n=0" to stderr and is still deciphered.
int decipherBlock(const uint8_t* src, size_t srcLength, const uint8_t* pass, size_t passLength,
                  uint8_t* dst, size_t dstCapacity);

// The enciphered bytes of plain (binary); empty when plain is empty or enciphering fails.
std::string encipherString(std::string_view plain, std::string_view passPhrase);

// The plaintext of cipher, exactly its stored length; empty when cipher is empty, deciphering
// fails or the stored length is 0.
std::string decipherString(std::string_view cipher, std::string_view passPhrase);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_BLOCK_CIPHER_H_
