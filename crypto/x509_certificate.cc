/*
 * Walks the outer SEQUENCE of a certificate and then the one inside it, taking the fields in their
 * fixed order, and returns views of three of them. It verifies no signature and looks at no dates.
 */
#include "crypto/x509_certificate.h"

#include "crypto/x509_name.h"

namespace kiln {

bool readCertificateFields(std::span<const uint8_t> certificate, CertificateFields& out,
                           DerLengths lengths) {
  DerElement whole, tbs, algorithm, signature, version, serial, tbsAlgorithm, issuer, validity,
      subject, key;
  if (!readDerElement(certificate, whole, lengths) || whole.tag != kDerSequence) return false;
  DerCursor outer(whole.contents, lengths);
  if (!outer.next(kDerSequence, tbs) || !outer.next(kDerSequence, algorithm) ||
      !outer.next(kDerBitString, signature) || !outer.atEnd()) {
    return false;
  }
  DerCursor fields(tbs.contents, lengths);
  // The result is not tested because a version 1 certificate leaves this field out.
  fields.optional(kDerContext0, version);
  if (!fields.next(kDerInteger, serial) || serial.contents.empty() ||
      !fields.next(kDerSequence, tbsAlgorithm) || !fields.next(kDerSequence, issuer) ||
      !fields.next(kDerSequence, validity) || !fields.next(kDerSequence, subject) ||
      !fields.next(kDerSequence, key) || !isX509Name(issuer.whole)) {
    return false;
  }
  // What follows the key, such as extensions, is not read, so there is no atEnd() check on these
  // fields.
  out = {minimalInteger(serial.contents), issuer.whole, key.whole};
  return true;
}

}  // namespace kiln
