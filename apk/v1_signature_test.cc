#include "apk/v1_signature.h"

#include "tools/fixtures/pkcs7_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

using Strings = std::vector<std::string>;

TEST(V1SignatureTest, PairsOfOneStemUnderMetaInfAreSigners) {
  const struct {
    const char* name;
    std::vector<std::string_view> names;
    std::vector<std::pair<std::string, std::string>> signers;
    Strings decoys;
  } cases[] = {
      {"one pair",
       {"META-INF/MANIFEST.MF", "META-INF/CERT.SF", "META-INF/CERT.RSA", "classes.dex"},
       {{"META-INF/CERT.RSA", "META-INF/CERT.SF"}},
       {}},
      {"DSA and EC pairs in the order given",
       {"META-INF/B.SF", "META-INF/B.EC", "META-INF/A.SF", "META-INF/A.DSA"},
       {{"META-INF/B.EC", "META-INF/B.SF"}, {"META-INF/A.DSA", "META-INF/A.SF"}},
       {}},
      {"a name that contains .RSA",
       {"META-INF/CERT.SF", "META-INF/CERT.RSA", "META-INF/d20.RSA.txt"},
       {{"META-INF/CERT.RSA", "META-INF/CERT.SF"}},
       {"META-INF/d20.RSA.txt"}},
      {"a block without its .SF",
       {"META-INF/CERT.RSA", "META-INF/OTHER.SF"},
       {},
       {"META-INF/CERT.RSA", "META-INF/OTHER.SF"}},
      // The platform's JAR verifier takes every META-INF/ entry ending in .SF, at any depth and
      // with any stem, with the block of the same stem.
      {"files in a subfolder",
       {"META-INF/sub/CERT.SF", "META-INF/sub/CERT.RSA"},
       {{"META-INF/sub/CERT.RSA", "META-INF/sub/CERT.SF"}},
       {}},
      {"lower-case extensions",
       {"META-INF/cert.sf", "META-INF/cert.rsa"},
       {},
       {"META-INF/cert.rsa", "META-INF/cert.sf"}},
      {"outside META-INF", {"CERT.SF", "CERT.RSA", "assets/META-INF/CERT.RSA"}, {}, {}},
      {"an empty stem", {"META-INF/.SF", "META-INF/.RSA"}, {{"META-INF/.RSA", "META-INF/.SF"}}, {}},
      {"a subfolder's block with the top signature file",
       {"META-INF/CERT.SF", "META-INF/sub/CERT.RSA"},
       {},
       {"META-INF/CERT.SF", "META-INF/sub/CERT.RSA"}},
      {"repeats are seen once",
       {"META-INF/CERT.SF", "META-INF/CERT.RSA", "META-INF/CERT.RSA", "META-INF/x.RSA.1",
        "META-INF/x.RSA.1"},
       {{"META-INF/CERT.RSA", "META-INF/CERT.SF"}},
       {"META-INF/x.RSA.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const V1SignatureFiles files = classifyV1SignatureFiles(c.names);
    std::vector<std::pair<std::string, std::string>> signers;
    for (const V1SignerFiles& s : files.signers) signers.emplace_back(s.blockName, s.signatureFile);
    EXPECT_EQ(signers, c.signers);
    EXPECT_EQ(files.decoys, c.decoys);
  }
}

TEST(V1SignatureTest, SignatureNamesThatMatterForDuplicates) {
  for (const char* name :
       {"META-INF/MANIFEST.MF", "META-INF/CERT.SF", "META-INF/CERT.RSA", "META-INF/K.DSA",
        "META-INF/K.EC", "META-INF/sub/CERT.RSA", "META-INF/.SF"}) {
    EXPECT_TRUE(isV1SignatureName(name)) << name;
  }
  for (const char* name :
       {"META-INF/d20.RSA.txt", "CERT.RSA", "META-INF/cert.rsa", "META-INF/services/x"}) {
    EXPECT_FALSE(isV1SignatureName(name)) << name;
  }
}

// The SignerInfo names its certificate by issuer and serial number: a certificate added to the
// set signs nothing, wherever it sorts (the set is written in DER order; the builder signs with
// the first key given).
TEST(V1SignatureTest, SignerInfoChoosesTheCertificateNotItsPlaceInTheSet) {
  const fixtures::TestCertificate signer =
      fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "signer");
  const fixtures::TestCertificate other = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "other");
  const fixtures::TestCertificate third = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "zz");
  for (const auto& set : std::vector<std::vector<fixtures::TestCertificate>>{
           {signer}, {signer, other}, {signer, third}, {signer, other, third}}) {
    SCOPED_TRACE(set.size());
    const fixtures::Bytes block = fixtures::makeSignedData(set, fixtures::bytesOf("sf"));
    ASSERT_FALSE(block.empty());
    V1Signers read;
    ASSERT_EQ(readV1Signers(block, fixtures::bytesOf("sf"), read), kV1Ok);
    ASSERT_EQ(read.signers.size(), 1u);
    EXPECT_EQ(fixtures::md5Hex(read.signers[0].certificate), fixtures::md5Hex(signer.der));
    EXPECT_TRUE(read.signers[0].verified);
    EXPECT_EQ(read.unnamedCertificates, set.size() - 1);
  }
}

TEST(V1SignatureTest, BlocksThatNameNoCertificateAreMalformed) {
  const fixtures::TestCertificate signer = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "s");
  const fixtures::Bytes good = fixtures::makeSignedData({signer}, fixtures::bytesOf("sf"));
  const struct {
    const char* name;
    fixtures::Bytes der;
  } cases[] = {
      {"empty", {}},
      {"not DER", fixtures::bytesOf("garbage")},
      {"truncated", fixtures::Bytes(good.begin(), good.end() - 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V1Signers read;
    read.unnamedCertificates = 7;
    EXPECT_EQ(readV1Signers(c.der, fixtures::bytesOf("sf"), read), kV1Malformed);
    EXPECT_EQ(read.unnamedCertificates, 7u);
    std::vector<uint8_t> last = {1};
    EXPECT_EQ(lastV1Certificate(c.der, last), kV1Malformed);
    EXPECT_EQ(last, std::vector<uint8_t>{1});
  }
}

// Certificate bytes as a BER writer may leave them: the outer length in a long form with a
// leading zero, or indefinite (ended by two zero bytes).
fixtures::Bytes nonMinimalLength(const fixtures::Bytes& der) {
  // The DER of a test certificate opens with 30 82 HH LL. Written into a vector of its final
  // size: GCC 12 at -O3 reports a false -Warray-bounds when a small vector grows by insert.
  fixtures::Bytes out(der.size() + 2);
  const uint8_t head[] = {0x30, 0x84, 0x00, 0x00};
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(der.begin() + 2, der.end(), out.begin() + 4);
  return out;
}

fixtures::Bytes indefiniteLength(const fixtures::Bytes& der) {
  fixtures::Bytes out(der.size(), 0);  // 30 80, the contents, 00 00
  out[0] = 0x30;
  out[1] = 0x80;
  std::copy(der.begin() + 4, der.end(), out.begin() + 2);
  return out;
}

// Each SignerInfo counts only when its signature verifies over the .SF (or over its signed
// attributes, their message digest being the .SF's); certificates are reported as they stand,
// and a serial number with a redundant zero byte still names its certificate.
TEST(V1SignatureTest, SignerInfosCountWhenTheirSignaturesVerify) {
  const fixtures::TestCertificate a = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "a");
  const fixtures::TestCertificate b = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "b");
  // CN=<A with diaeresis>pfel <capital omega>mega (UTF8String); the SignerInfo may write both
  // letters in lower case.
  const fixtures::TestCertificate umlaut =
      fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "\xc3\x84pfel \xce\xa9mega");
  const fixtures::Bytes sf = fixtures::bytesOf("Signature-Version: 1.0\r\n\r\n");
  ASSERT_EQ(a.der[1], 0x82);
  const auto info = [&](const fixtures::TestCertificate& c) {
    return fixtures::signerInfoFor(c, sf);
  };
  fixtures::SignerInfoParts brokenA = info(a);
  brokenA.signature[4] ^= 0x01;
  fixtures::SignerInfoParts paddedA = info(a);
  paddedA.serial.insert(paddedA.serial.begin(), 0x00);
  fixtures::SignerInfoParts lowerCase = fixtures::signerInfoFor(umlaut, sf);
  fixtures::SignerInfoParts otherName = lowerCase;
  for (size_t i = 0; i + 1 < lowerCase.issuer.size(); ++i) {
    if (lowerCase.issuer[i] == 0xc3 && lowerCase.issuer[i + 1] == 0x84) {
      lowerCase.issuer[i + 1] = 0xa4;  // U+00C4 -> U+00E4
      otherName.issuer[i + 1] = 0x85;  // U+00C4 -> U+00C5, another letter
    }
    if (lowerCase.issuer[i] == 0xce && lowerCase.issuer[i + 1] == 0xa9) {
      lowerCase.issuer[i] = 0xcf;  // U+03A9 -> U+03C9
      lowerCase.issuer[i + 1] = 0x89;
    }
  }
  fixtures::SignerInfoParts otherFile = fixtures::signerInfoFor(a, fixtures::bytesOf("other"));
  fixtures::SignerInfoParts attributesA = fixtures::signerInfoFor(a, sf, true);
  fixtures::SignerInfoParts attributesOfOther =
      fixtures::signerInfoFor(a, fixtures::bytesOf("other"), true);
  using Found = std::pair<fixtures::Bytes, bool>;
  const struct {
    const char* name;
    std::vector<fixtures::Bytes> set;
    std::vector<fixtures::SignerInfoParts> infos;
    std::vector<Found> found;
  } cases[] = {
      {"one that verifies", {a.der}, {info(a)}, {{a.der, true}}},
      {"EC", {b.der}, {info(b)}, {{b.der, true}}},
      {"a broken signature", {a.der}, {brokenA}, {{a.der, false}}},
      {"a signature over another file", {a.der}, {otherFile}, {{a.der, false}}},
      {"the first broken, the second good",
       {a.der, b.der},
       {brokenA, info(b)},
       {{a.der, false}, {b.der, true}}},
      {"a redundant zero byte in the serial number", {a.der}, {paddedA}, {{a.der, true}}},
      {"signed attributes", {a.der}, {attributesA}, {{a.der, true}}},
      {"an issuer in other case outside ASCII", {umlaut.der}, {lowerCase}, {{umlaut.der, true}}},
      {"signed attributes of another file", {a.der}, {attributesOfOther}, {{a.der, false}}},
      {"a long length with leading zeros",
       {nonMinimalLength(a.der)},
       {info(a)},
       {{nonMinimalLength(a.der), true}}},
      {"an indefinite length",
       {indefiniteLength(a.der)},
       {info(a)},
       {{indefiniteLength(a.der), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::Bytes block = fixtures::assembleSignedData(c.set, c.infos);
    V1Signers read;
    ASSERT_EQ(readV1Signers(block, sf, read), kV1Ok);
    std::vector<Found> found;
    for (const V1Signer& signer : read.signers)
      found.emplace_back(signer.certificate, signer.verified);
    EXPECT_EQ(found, c.found);
  }
  // The strict reading gives the certificate with its outer length in DER, as OpenSSL writes
  // back a certificate it decoded; the rest stays as stored.
  for (const fixtures::Bytes& stored : {a.der, nonMinimalLength(a.der), indefiniteLength(a.der)}) {
    std::vector<uint8_t> last;
    ASSERT_EQ(lastV1Certificate(fixtures::assembleSignedData({b.der, stored}, {info(b)}), last),
              kV1Ok);
    EXPECT_EQ(last, a.der);
  }
  // Another letter is another issuer: the SignerInfo names no certificate.
  V1Signers read;
  EXPECT_EQ(readV1Signers(fixtures::assembleSignedData({umlaut.der}, {otherName}), sf, read),
            kV1Malformed);
}

// The digestEncryptionAlgorithm must name the kind of the certificate's key: an RSA signature
// under an ECDSA or DSA name verifies nothing, and an EC one under rsaEncryption neither. A
// combined name (sha256WithRSAEncryption) carries the digest the signature is made with.
TEST(V1SignatureTest, EncryptionAlgorithmMustNameTheKeysKind) {
  const fixtures::TestCertificate rsa = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "r");
  const fixtures::TestCertificate ec = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "e");
  const fixtures::Bytes sf = fixtures::bytesOf("Signature-Version: 1.0\r\n\r\n");
  const struct {
    const char* name;
    const fixtures::TestCertificate* signer;
    const char* oid;  // null: the fixture's own choice for the key
    bool nullParameter;
    bool verified;
  } cases[] = {
      {"RSA under rsaEncryption", &rsa, nullptr, true, true},
      {"RSA under sha256WithRSAEncryption", &rsa, "1.2.840.113549.1.1.11", true, true},
      {"RSA under sha512WithRSAEncryption (another digest)", &rsa, "1.2.840.113549.1.1.13", true,
       false},
      {"RSA under ecPublicKey", &rsa, "1.2.840.10045.2.1", false, false},
      {"RSA under ecdsa-with-SHA256", &rsa, "1.2.840.10045.4.3.2", false, false},
      {"RSA under dsa-with-sha256", &rsa, "2.16.840.1.101.3.4.3.2", false, false},
      {"RSA under an unknown name", &rsa, "1.3.6.1.4.1.99999.1", false, false},
      {"EC under ecdsa-with-SHA256", &ec, nullptr, false, true},
      {"EC under ecPublicKey", &ec, "1.2.840.10045.2.1", false, true},
      {"EC under rsaEncryption", &ec, "1.2.840.113549.1.1.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SignerInfoParts info = fixtures::signerInfoFor(*c.signer, sf);
    if (c.oid != nullptr) {
      info.encryptionAlgorithm = fixtures::algorithmIdentifier(c.oid, c.nullParameter);
    }
    ASSERT_FALSE(info.encryptionAlgorithm.empty());
    V1Signers read;
    ASSERT_EQ(readV1Signers(fixtures::assembleSignedData({c.signer->der}, {info}), sf, read),
              kV1Ok);
    ASSERT_EQ(read.signers.size(), 1u);
    EXPECT_EQ(read.signers[0].verified, c.verified);
  }
}

}  // namespace
}  // namespace kiln
