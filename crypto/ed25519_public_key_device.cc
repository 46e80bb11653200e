// The device build's publisher keys: the Ed25519 check and SHA-256 by libsodium, the PEM form
// read and written here. An Ed25519 SubjectPublicKeyInfo (RFC 8410) is always the same 12 bytes
// followed by the 32 raw bytes of the key.
#include "base/hex.h"
#include "crypto/ed25519_public_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kiln {
namespace {

// Longer text is refused before any searching or decoding.
constexpr size_t kMaxPemSize = 64 * 1024;
constexpr std::array<uint8_t, 12> kSpkiPrefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";
// A character's position is its 6-bit value: 'A' is 0 and '/' is 63. Both the encoder and the
// decoder index by it.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The bytes of base64 text (RFC 4648, with its padding), white space between the characters
// ignored; false on any other character or a bad length.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  // Collects 6 bits per character, with pending counting those not yet written. For "TWE=" the
  // values 19, 22 and 4 give 18 bits: 0x4d is written after the second character and 0x61 after
  // the third, leaving 2 zero bits and one '='. Older bits shift out of the top, which is harmless
  // because only the lowest pending bits are still needed.
  uint32_t bits = 0;
  int pending = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t value = kBase64.find(c);
    // Once a '=' is seen, a further alphabet character is an error. Bytes already appended stay in
    // out on failure, so callers must not use it then.
    if (value == std::string_view::npos || padding > 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(bits >> pending));
    }
  }
  // What is left over must be the zero bits of a padded last group.
  const bool lengthOk = (pending == 0 && padding == 0) || (pending == 4 && padding == 2) ||
                        (pending == 2 && padding == 1);
  // The mask picks out the unused bits, so each byte string has one accepted spelling apart from
  // white space: "TQ==" leaves 0000 and passes, "TR==" leaves 0001 and is refused. A single
  // leftover character leaves 6 bits pending, which matches no case of lengthOk.
  return lengthOk && (bits & ((1u << pending) - 1)) == 0;
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // Up to three bytes are packed from the top of a 24-bit group; missing ones stay zero, which
    // gives the zero bits the decoder insists on.
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters and '=' takes the other places. The single byte 0x4d gives
      // 19, 16 and two pads, "TQ==".
      out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  // The digest call takes no buffer size, so the array must match the library's constant.
  static_assert(crypto_hash_sha256_BYTES == 32);
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::string keyIdText(const KeyId& id) { return hexEncode(id); }

Ed25519PublicKey::Ed25519PublicKey(const std::array<uint8_t, kEd25519KeySize>& raw)
    : raw_(raw), id_{} {
  const std::array<uint8_t, 32> digest = sha256(raw_);
  // The id must be cut from the digest just as in the OpenSSL build, or the same key would get
  // different ids in the two.
  std::memcpy(id_.data(), digest.data(), id_.size());
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::span<const uint8_t> raw) {
  if (raw.size() != kEd25519KeySize) return std::nullopt;
  std::array<uint8_t, kEd25519KeySize> bytes{};
  std::memcpy(bytes.data(), raw.data(), bytes.size());
  return Ed25519PublicKey(bytes);
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromPem(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxPemSize) return std::nullopt;
  // The full label is matched, so a block of another kind, such as a private key, is refused. Text
  // before the block is ignored.
  const size_t begin = pem.find(kPemBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t body = begin + kPemBegin.size();
  const size_t end = pem.find(kPemEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<uint8_t> der;
  // The line breaks around and inside the body need no stripping, as the decoder skips white
  // space.
  if (!base64Decode(pem.substr(body, end - body), der)) return std::nullopt;
  // The size test comes first so that the prefix comparison cannot run past the end of a short
  // buffer. It also refuses trailing bytes: exactly 12 + 32 = 44 are accepted.
  if (der.size() != kSpkiPrefix.size() + kEd25519KeySize ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return std::nullopt;
  }
  return fromRaw(std::span<const uint8_t>(der).subspan(kSpkiPrefix.size()));
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromText(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return fromPem(text);
  std::vector<uint8_t> raw;
  const std::string_view hex = trimmed(text);
  if (hex.size() != 2 * kEd25519KeySize || !hexDecode(hex, raw)) return std::nullopt;
  return fromRaw(raw);
}

std::string Ed25519PublicKey::idText() const { return keyIdText(id_); }

std::string Ed25519PublicKey::toPem() const {
  std::vector<uint8_t> der(kSpkiPrefix.begin(), kSpkiPrefix.end());
  der.insert(der.end(), raw_.begin(), raw_.end());
  std::string pem(kPemBegin);
  pem += '\n';
  // The 44 bytes encode to 15 groups of 4, 60 characters, which fits PEM's 64-character line, so
  // no wrapping is needed.
  pem += base64Encode(der);
  pem += '\n';
  pem += kPemEnd;
  pem += '\n';
  return pem;
}

bool Ed25519PublicKey::verify(std::span<const uint8_t> message,
                              std::span<const uint8_t> signature) const {
  // libsodium receives the signature as a bare pointer and reads 64 bytes from it, so the length
  // must be checked before the call.
  if (signature.size() != kEd25519SignatureSize) return false;
  // Zero means the signature matches; failure is -1, so the result must not be used as a truth
  // value.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             raw_.data()) == 0;
}

}  // namespace kiln
