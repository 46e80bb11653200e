// The fields of an X.509 certificate that name and check a package signer, read from its bytes
// as they stand: Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber INTEGER, signature AlgorithmIdentifier, issuer Name, validity SEQUENCE,
// subject Name, subjectPublicKeyInfo SEQUENCE, ... }, signatureAlgorithm SEQUENCE,
// signatureValue BIT STRING }.
//
// A plain function over bytes the caller owns; any thread.
#ifndef AMSCAN_CRYPTO_X509_CERTIFICATE_H_
#define AMSCAN_CRYPTO_X509_CERTIFICATE_H_

#include "crypto/der_reader.h"

#include <cstdint>
#include <span>

namespace kiln {

// Views into the certificate's bytes.
struct CertificateFields {
  std::span<const uint8_t> serialNumber;          // the INTEGER's contents, minimal
  std::span<const uint8_t> issuer;                // the Name element, as it stands
  std::span<const uint8_t> subjectPublicKeyInfo;  // the element, as it stands
};

// Reads the fields of the certificate at the start of `certificate` (bytes after it are left to
// the caller, as a certificate parser reading a stream leaves them), whose issuer must read as a
// Name (x509_name.h). With DerLengths::kDefiniteOnly an indefinite
// length anywhere on the way fails. False, `out` unchanged, on any failure. The views borrow
// `certificate`.
bool readCertificateFields(std::span<const uint8_t> certificate, CertificateFields& out,
                           DerLengths lengths = DerLengths::kIndefiniteToo);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_X509_CERTIFICATE_H_
