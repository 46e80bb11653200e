// X.509 names (RFC 5280 Name: a SEQUENCE of RDNs, each a SET of { OBJECT IDENTIFIER, value })
// compared as a PKCS#7 SignerInfo's issuer is matched with its certificate's.
//
// Plain functions over bytes the caller owns; any thread.
#ifndef AMSCAN_CRYPTO_X509_NAME_H_
#define AMSCAN_CRYPTO_X509_NAME_H_

#include <cstdint>
#include <span>

namespace kiln {

// True when `name` is one whole Name element (BER lengths accepted) whose text values decode: UTF8String as UTF-8, BMPString as UCS-2,
// UniversalString as UCS-4, and the one-byte strings (PrintableString, T61String, IA5String,
// VisibleString, NumericString) as Latin-1; no surrogate, nothing past U+10FFFF.
bool isX509Name(std::span<const uint8_t> name);

// True when `a` and `b` are names (isX509Name) that are the same name in any of three ways:
//  - the same bytes;
//  - the same canonical form, as OpenSSL compares names and the platform's X500Principal
//    equality means: RDN by RDN (an empty one left out), the same attributes in any order
//    within an RDN, each text
//    value taken as UTF-8 whatever its string type, white space trimmed at both ends and runs of
//    it inside taken as one space, ASCII letters in lower case (other values compare by their
//    type and bytes);
//  - the same attributes in the same order and RDNs, each text value equal with the case of any
//    letter of Latin, Greek or Cyrillic ignored (runs of spaces as one, none at either end).
// False otherwise, and when either is no name.
bool sameX509Name(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_X509_NAME_H_
