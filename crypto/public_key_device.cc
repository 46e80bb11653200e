// The device build's public-key signatures: the kind of key is read here from the DER
// SubjectPublicKeyInfo, the check itself is the platform's (platform_crypto.h).
#include "crypto/platform_crypto.h"
#include "crypto/public_key_signature.h"

#include <string>

namespace kiln {
namespace {

PublicKeyKind keyKindOf(const PublicKeySignature& method) {
  switch (method.kind) {
    case SignatureKind::kRsaPkcs1:
    case SignatureKind::kRsaPss:
      return PublicKeyKind::kRsa;
    case SignatureKind::kEcdsa:
      return PublicKeyKind::kEc;
    case SignatureKind::kDsa:
      return PublicKeyKind::kDsa;
  }
  return PublicKeyKind::kUnknown;
}

const char* digestPart(DigestAlgorithm digest) {
  switch (digest) {
    case DigestAlgorithm::kMd5:
      return "MD5";
    case DigestAlgorithm::kSha1:
      return "SHA1";
    case DigestAlgorithm::kSha224:
      return "SHA224";
    case DigestAlgorithm::kSha256:
      return "SHA256";
    case DigestAlgorithm::kSha384:
      return "SHA384";
    case DigestAlgorithm::kSha512:
      return "SHA512";
  }
  return "";
}

const char* schemePart(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::kRsaPkcs1:
      return "withRSA";
    case SignatureKind::kRsaPss:
      return "withRSA/PSS";
    case SignatureKind::kEcdsa:
      return "withECDSA";
    case SignatureKind::kDsa:
      return "withDSA";
  }
  return "";
}

}  // namespace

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
