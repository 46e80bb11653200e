/*
 * Maps two ways of naming a signature method onto one PublicKeySignature: a block's algorithm id
 * through a table, a SignerInfo through its key kind and digest. Verification then passes that
 * description, the key bytes, the data and the signature to the crypto layer.
 */
#include "apk/signature_check.h"

#include "crypto/x509_certificate.h"

namespace kiln {

std::span<const uint8_t> certificateKeyInfo(std::span<const uint8_t> certificate) {
  CertificateFields fields;
  if (!readCertificateFields(certificate, fields, DerLengths::kDefiniteOnly)) return {};
  return fields.subjectPublicKeyInfo;
}

bool blockSignatureMethod(uint32_t id, SignatureMethod& out) {
  using enum SignatureKind;
  constexpr DigestAlgorithm kSha256 = DigestAlgorithm::kSha256;
  constexpr DigestAlgorithm kSha512 = DigestAlgorithm::kSha512;
  struct Row {
    uint32_t id;
    SignatureMethod method;
  };
  // The trailing flags are sha512 and verity: 0x0421 has the same signature as 0x0103 and differs
  // only in verity.
  static constexpr Row kRows[] = {
      {0x0101, {{kRsaPss, kSha256, 32}, false, false}},
      {0x0102, {{kRsaPss, kSha512, 64}, true, false}},
      {0x0103, {{kRsaPkcs1, kSha256, 0}, false, false}},
      {0x0104, {{kRsaPkcs1, kSha512, 0}, true, false}},
      {0x0201, {{kEcdsa, kSha256, 0}, false, false}},
      {0x0202, {{kEcdsa, kSha512, 0}, true, false}},
      {0x0301, {{kDsa, kSha256, 0}, false, false}},
      {0x0421, {{kRsaPkcs1, kSha256, 0}, false, true}},
      {0x0423, {{kEcdsa, kSha256, 0}, false, true}},
      {0x0425, {{kDsa, kSha256, 0}, false, true}},
  };
  for (const Row& row : kRows) {
    if (row.id != id) continue;
    out = row.method;
    return true;
  }
  return false;
}

bool signerInfoMethod(PublicKeyKind key, DigestAlgorithm digest, PublicKeySignature& out) {
  switch (key) {
    case PublicKeyKind::kRsa:
      out = {SignatureKind::kRsaPkcs1, digest, 0};
      return true;
    case PublicKeyKind::kEc:
      out = {SignatureKind::kEcdsa, digest, 0};
      return true;
    case PublicKeyKind::kDsa:
      out = {SignatureKind::kDsa, digest, 0};
      return true;
    // Named instead of a default, so compilers that check enum switches can report a new key kind.
    // The caller's out stays unchanged.
    case PublicKeyKind::kUnknown:
      break;
  }
  return false;
}

bool verifySignature(std::span<const uint8_t> subjectPublicKeyInfo, const SignatureMethod& method,
                     std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  // Only method.signature matters here; sha512 and verity do not affect the result.
  return verifyPublicKeySignature(method.signature, subjectPublicKeyInfo, data, signature);
}

}  // namespace kiln
