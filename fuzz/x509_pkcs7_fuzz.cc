// The own reading of X.509 and PKCS#7: the input is read as a PKCS#7 signed-data block (its
// signers against a fixed .SF, and the strict reading's last certificate), as one certificate
// (BER and definite lengths), as a Name and as a SubjectPublicKeyInfo. Views must stay inside
// the input, a certificate that reads with definite lengths must read the same with BER, a name
// must equal itself, and a failure must leave the outputs untouched.
#include "apk/v1_signature.h"
#include "crypto/public_key_signature.h"
#include "crypto/x509_certificate.h"
#include "crypto/x509_name.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kiln {
namespace {

bool inside(std::span<const uint8_t> view, std::span<const uint8_t> input) {
  const std::less_equal<const uint8_t*> notAfter;
  return view.empty() || (notAfter(input.data(), view.data()) &&
                          notAfter(view.data() + view.size(), input.data() + input.size()));
}

bool sameView(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.data() == b.data() && a.size() == b.size();
}

void asSignedData(std::span<const uint8_t> input) {
  V1Signers signers;
  signers.unnamedCertificates = 99;
  const int read = readV1Signers(input, fuzz::bytesOf("Signature-Version: 1.0\r\n"), signers);
  if (read == kV1Ok) {
    fuzz::check(!signers.signers.empty(), "signers read, none named");
    for (const V1Signer& signer : signers.signers) {
      fuzz::check(signer.certificate.size() <= input.size(), "certificate larger than the block");
    }
  } else {
    fuzz::check(read == kV1Malformed && signers.unnamedCertificates == 99, "signers on failure");
  }
  std::vector<uint8_t> last = {7};
  const int strict = lastV1Certificate(input, last);
  if (strict == kV1Ok) {
    fuzz::check(!last.empty(), "empty last certificate");
  } else {
    fuzz::check(strict == kV1Malformed && last == std::vector<uint8_t>{7}, "last on failure");
  }
}

void asCertificate(std::span<const uint8_t> input) {
  CertificateFields ber, der;
  const bool readBer = readCertificateFields(input, ber);
  const bool readDer = readCertificateFields(input, der, DerLengths::kDefiniteOnly);
  fuzz::check(!readDer || readBer, "definite lengths read where BER does not");
  if (readBer) {
    fuzz::check(inside(ber.serialNumber, input) && inside(ber.issuer, input) &&
                    inside(ber.subjectPublicKeyInfo, input),
                "a field outside the input");
    fuzz::check(isX509Name(ber.issuer) && sameX509Name(ber.issuer, ber.issuer),
                "issuer not a name equal to itself");
    publicKeyKind(ber.subjectPublicKeyInfo);
  }
  if (readDer) {
    fuzz::check(sameView(der.serialNumber, ber.serialNumber) && sameView(der.issuer, ber.issuer) &&
                    sameView(der.subjectPublicKeyInfo, ber.subjectPublicKeyInfo),
                "definite and BER readings differ");
  }
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const std::span<const uint8_t> input(data, size);
  asSignedData(input);
  asCertificate(input);
  fuzz::check(sameX509Name(input, input) == isX509Name(input), "a name not equal to itself");
  const PublicKeyKind kind = publicKeyKind(input);
  fuzz::check(kind == PublicKeyKind::kUnknown || kind == PublicKeyKind::kRsa ||
                  kind == PublicKeyKind::kEc || kind == PublicKeyKind::kDsa,
              "key kind");
  return 0;
}
