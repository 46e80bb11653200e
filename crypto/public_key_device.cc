// The device build's public-key signatures: the kind of key is read here from the DER
// SubjectPublicKeyInfo, the check itself is the platform's (platform_crypto.h).
#include "crypto/public_key_signature.h"

#include "crypto/platform_crypto.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace kiln {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kObjectId = 0x06;

// One DER element: its tag, and where its contents lie in the buffer read.
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  size_t size = 0;  // header and contents
};

// The element at the start of `bytes`; nullopt when its header or length runs past them or uses
// a form DER does not allow (indefinite length, a high tag number, more than 4 length bytes).
std::optional<Element> readElement(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || (bytes[0] & 0x1f) == 0x1f) return std::nullopt;
  size_t length = bytes[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    header += count;
  }
  if (length > bytes.size() - header) return std::nullopt;
  return Element{bytes[0], bytes.subspan(header, length), header + length};
}

constexpr std::array<uint8_t, 9> kRsaEncryption{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::array<uint8_t, 7> kEcPublicKey{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<uint8_t, 7> kDsa{0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

template <size_t N>
bool sameBytes(std::span<const uint8_t> a, const std::array<uint8_t, N>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

PublicKeyKind keyKindOf(const PublicKeySignature& method) {
  switch (method.kind) {
    case SignatureKind::kRsaPkcs1:
    case SignatureKind::kRsaPss: return PublicKeyKind::kRsa;
    case SignatureKind::kEcdsa: return PublicKeyKind::kEc;
    case SignatureKind::kDsa: return PublicKeyKind::kDsa;
  }
  return PublicKeyKind::kUnknown;
}

const char* digestPart(DigestAlgorithm digest) {
  switch (digest) {
    case DigestAlgorithm::kMd5: return "MD5";
    case DigestAlgorithm::kSha1: return "SHA1";
    case DigestAlgorithm::kSha224: return "SHA224";
    case DigestAlgorithm::kSha256: return "SHA256";
    case DigestAlgorithm::kSha384: return "SHA384";
    case DigestAlgorithm::kSha512: return "SHA512";
  }
  return "";
}

const char* schemePart(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::kRsaPkcs1: return "withRSA";
    case SignatureKind::kRsaPss: return "withRSA/PSS";
    case SignatureKind::kEcdsa: return "withECDSA";
    case SignatureKind::kDsa: return "withDSA";
  }
  return "";
}

}  // namespace

PublicKeyKind publicKeyKind(std::span<const uint8_t> subjectPublicKeyInfo) {
  const std::optional<Element> info = readElement(subjectPublicKeyInfo);
  if (!info || info->tag != kSequence || info->size != subjectPublicKeyInfo.size()) {
    return PublicKeyKind::kUnknown;
  }
  const std::optional<Element> algorithm = readElement(info->contents);
  if (!algorithm || algorithm->tag != kSequence) return PublicKeyKind::kUnknown;
  const std::optional<Element> id = readElement(algorithm->contents);
  if (!id || id->tag != kObjectId) return PublicKeyKind::kUnknown;
  if (sameBytes(id->contents, kRsaEncryption)) return PublicKeyKind::kRsa;
  if (sameBytes(id->contents, kEcPublicKey)) return PublicKeyKind::kEc;
  if (sameBytes(id->contents, kDsa)) return PublicKeyKind::kDsa;
  return PublicKeyKind::kUnknown;
}

bool verifyPublicKeySignature(const PublicKeySignature& method,
                              std::span<const uint8_t> subjectPublicKeyInfo,
                              std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  if (publicKeyKind(subjectPublicKeyInfo) != keyKindOf(method)) return false;
  if (method.kind == SignatureKind::kRsaPss && method.saltLength < 0) return false;
  std::string algorithm = digestPart(method.digest);
  algorithm += schemePart(method.kind);
  const int salt = method.kind == SignatureKind::kRsaPss ? method.saltLength : 0;
  return platformVerify(algorithm.c_str(), subjectPublicKeyInfo, data, signature, salt);
}

}  // namespace kiln
