/*
 * Checks the certificate reader and the signature verification against OpenSSL, on self-signed
 * certificates made during the test. For the reader, OpenSSL decodes the same certificate and
 * encodes its fields again, and the bytes are compared for the DER form and for one with an
 * indefinite outer length. For the verification, OpenSSL signs with the certificate's private key,
 * and the result is tried with matching and non-matching methods, keys and data.
 */
#include "crypto/x509_certificate.h"

#include "crypto/public_key_signature.h"
#include "tools/fixtures/pkcs7_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;

Bytes asBytes(std::span<const uint8_t> view) { return Bytes(view.begin(), view.end()); }

template <typename T>
Bytes encoded(int (*i2d)(const T*, unsigned char**), const T* value) {
  // With a null output an i2d function just returns the length it needs; zero or less is a
  // failure, which callers see as empty bytes.
  const int length = i2d(value, nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<size_t>(length));
  // The second call moves the pointer it is given past what it wrote, so it gets a copy.
  unsigned char* cursor = out.data();
  i2d(value, &cursor);
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The fields as OpenSSL reads them from the DER certificate.
CertificateFields expectedFields(const Bytes& der, Bytes& serial, Bytes& issuer, Bytes& key) {
  const unsigned char* cursor = der.data();
  const std::unique_ptr<X509, X509Free> x509(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // The three outputs stay empty here, which the test's ASSERT on them catches.
  if (!x509) return {};
  const Bytes integer = encoded(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509.get()));
  DerElement element;
  // OpenSSL encodes the whole INTEGER, while the reader returns its contents: of 02 01 05 just 05
  // is kept.
  if (readDerElement(integer, element)) serial = asBytes(element.contents);
  issuer = encoded(i2d_X509_NAME, X509_get_issuer_name(x509.get()));
  key = encoded(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x509.get()));
  // The returned views borrow the caller's three buffers, so those must outlive them.
  return {serial, issuer, key};
}

// The certificate with its outer length indefinite: 30 80, the contents, 00 00.
Bytes indefiniteOuter(const Bytes& der) {
  DerElement outer;
  if (!readDerElement(der, outer)) return {};
  Bytes out = {0x30, 0x80};
  // The inner elements are copied unchanged, so the same expected bytes hold for both forms.
  out.insert(out.end(), outer.contents.begin(), outer.contents.end());
  out.insert(out.end(), {0x00, 0x00});
  return out;
}

TEST(X509CertificateTest, FieldsAreTheOnesOpenSslReads) {
  for (const fixtures::KeyKind kind : {fixtures::KeyKind::kRsa, fixtures::KeyKind::kEc}) {
    const fixtures::TestCertificate certificate = fixtures::makeSelfSigned(kind, "Fields");
    ASSERT_FALSE(certificate.der.empty());
    Bytes serial, issuer, key;
    expectedFields(certificate.der, serial, issuer, key);
    ASSERT_FALSE(serial.empty() || issuer.empty() || key.empty());
    const Bytes ber = indefiniteOuter(certificate.der);
    for (const Bytes* form : {&certificate.der, &ber}) {
      CertificateFields fields;
      ASSERT_TRUE(readCertificateFields(*form, fields));
      EXPECT_EQ(asBytes(fields.serialNumber), serial);
      EXPECT_EQ(asBytes(fields.issuer), issuer);
      EXPECT_EQ(asBytes(fields.subjectPublicKeyInfo), key);
      EXPECT_EQ(publicKeyKind(fields.subjectPublicKeyInfo),
                kind == fixtures::KeyKind::kRsa ? PublicKeyKind::kRsa : PublicKeyKind::kEc);
    }
    CertificateFields fields;
    // The loop above read this form with the default lengths; the strict setting must refuse it.
    EXPECT_FALSE(readCertificateFields(ber, fields, DerLengths::kDefiniteOnly));
    // Every cut of the certificate fails cleanly.
    for (size_t size = 0; size < certificate.der.size(); ++size) {
      // The outer length still announces the full certificate, so a shorter span cannot hold it.
      // The loop stops one byte before the full size, which would succeed.
      ASSERT_FALSE(readCertificateFields({certificate.der.data(), size}, fields)) << size;
    }
  }
}

// A signature made by OpenSSL with the certificate's private key, by `method`.
Bytes signedBy(const fixtures::TestCertificate& signer, const PublicKeySignature& method,
               const Bytes& data) {
  const unsigned char* cursor = signer.privateKeyDer.data();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(signer.privateKeyDer.size())),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  // This belongs to `context` and is freed with it, so it has no owner of its own.
  EVP_PKEY_CTX* keyContext = nullptr;
  // Any digest other than SHA-512 is signed as SHA-256, so a case with a third digest needs a
  // branch here.
  const EVP_MD* md = method.digest == DigestAlgorithm::kSha512 ? EVP_sha512() : EVP_sha256();
  size_t length = 0;
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), &keyContext, md, nullptr, key.get()) != 1) {
    return {};
  }
  // PKCS#1 v1.5 is OpenSSL's default padding for an RSA key and needs no call. For PSS the MGF1
  // digest is left alone, as it defaults to the signature's digest.
  if (method.kind == SignatureKind::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, method.saltLength) != 1)) {
    return {};
  }
  // With a null buffer this asks for the largest length the signature can have.
  if (EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) != 1) return {};
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return {};
  }
  // An ECDSA signature is DER with two integers of varying length, so it can come out shorter than
  // the length first reported.
  signature.resize(length);
  return signature;
}

// A signature verifies by the method it was made with and the key it was made by, and by
// nothing else: another digest, salt or padding, a key of another kind, other data.
TEST(X509CertificateTest, SignaturesVerifyByTheirMethodAndKeyOnly) {
  const fixtures::TestCertificate rsa = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "r");
  const fixtures::TestCertificate ec = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "e");
  CertificateFields rsaFields, ecFields;
  // The fields are views into rsa.der and ec.der, which therefore have to live as long as the
  // cases below.
  ASSERT_TRUE(readCertificateFields(rsa.der, rsaFields));
  ASSERT_TRUE(readCertificateFields(ec.der, ecFields));
  const Bytes data = fixtures::bytesOf("signed data");
  using enum SignatureKind;
  const PublicKeySignature pkcs1{kRsaPkcs1, DigestAlgorithm::kSha256, 0};
  // The salt is as long as the digest here and in the next method: 32 bytes for SHA-256, 64 for
  // SHA-512.
  const PublicKeySignature pss{kRsaPss, DigestAlgorithm::kSha256, 32};
  const PublicKeySignature pss512{kRsaPss, DigestAlgorithm::kSha512, 64};
  const PublicKeySignature ecdsa{kEcdsa, DigestAlgorithm::kSha256, 0};
  const Bytes pkcs1Signature = signedBy(rsa, pkcs1, data);
  const Bytes pssSignature = signedBy(rsa, pss, data);
  const Bytes pss512Signature = signedBy(rsa, pss512, data);
  const Bytes ecdsaSignature = signedBy(ec, ecdsa, data);
  const auto rsaKey = rsaFields.subjectPublicKeyInfo;
  const auto ecKey = ecFields.subjectPublicKeyInfo;
  // The failing cases pair a real signature with something that does not fit it, such as a salt
  // length of 20 where 32 was used. Those with a key of the wrong kind fail when publicKeyKind is
  // compared with signingKeyKind, and the empty key reads as kUnknown and fails there too.
  const struct {
    const char* name;
    PublicKeySignature method;
    std::span<const uint8_t> key;
    const Bytes& signature;
    bool verifies;
  } cases[] = {
      {"PKCS#1", pkcs1, rsaKey, pkcs1Signature, true},
      {"PSS", pss, rsaKey, pssSignature, true},
      {"PSS, SHA-512", pss512, rsaKey, pss512Signature, true},
      {"ECDSA", ecdsa, ecKey, ecdsaSignature, true},
      {"PKCS#1 as PSS", pss, rsaKey, pkcs1Signature, false},
      {"PSS as PKCS#1", pkcs1, rsaKey, pssSignature, false},
      {"PSS with another salt", {kRsaPss, DigestAlgorithm::kSha256, 20}, rsaKey, pssSignature,
       false},
      {"PKCS#1 with another digest", {kRsaPkcs1, DigestAlgorithm::kSha512, 0}, rsaKey,
       pkcs1Signature, false},
      {"ECDSA with an RSA key", ecdsa, rsaKey, ecdsaSignature, false},
      {"PKCS#1 with an EC key", pkcs1, ecKey, pkcs1Signature, false},
      {"DSA with an EC key", {kDsa, DigestAlgorithm::kSha256, 0}, ecKey, ecdsaSignature, false},
      {"no key", pkcs1, {}, pkcs1Signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If signedBy had failed, the cases that expect false would pass for the wrong reason.
    ASSERT_FALSE(c.signature.empty());
    EXPECT_EQ(verifyPublicKeySignature(c.method, c.key, data, c.signature), c.verifies);
    // Other data must fail in each case, including those that verified just above.
    EXPECT_FALSE(verifyPublicKeySignature(c.method, c.key, fixtures::bytesOf("other"),
                                          c.signature));
  }
}

}  // namespace
}  // namespace kiln
