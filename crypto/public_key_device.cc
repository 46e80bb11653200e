// The device build's public-key signatures: the check is the platform's (platform_crypto.h), asked
// for by the algorithm's java.security name.
#include "crypto/platform_crypto.h"
#include "crypto/public_key_signature.h"

#include <string>

namespace kiln {
namespace {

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
  // An empty part leaves a name such as "withRSA", which names no digest.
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
  // The cases above cover SignatureKind, so this takes a value outside its enumerators.
  return "";
}

}  // namespace

bool verifyPublicKeySignature(const PublicKeySignature& method,
                              std::span<const uint8_t> subjectPublicKeyInfo,
                              std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  // Bytes that do not read as a key give kUnknown, which none of the signature kinds signs with,
  // so they stop here before the platform sees them.
  if (publicKeyKind(subjectPublicKeyInfo) != signingKeyKind(method.kind)) return false;
  // The salt length counts for PSS alone; for the other kinds a negative one is ignored and 0 is
  // passed on.
  if (method.kind == SignatureKind::kRsaPss && method.saltLength < 0) return false;
  std::string algorithm = digestPart(method.digest);
  // The digest part comes first: kSha256 with kRsaPss gives "SHA256withRSA/PSS", kSha1 with kDsa
  // "SHA1withDSA".
  algorithm += schemePart(method.kind);
  const int salt = method.kind == SignatureKind::kRsaPss ? method.saltLength : 0;
  return platformVerify(algorithm.c_str(), subjectPublicKeyInfo, data, signature, salt);
}

}  // namespace kiln
