// Packages signed by Debian's apksigner with keys openssl makes at test time, each carrying the
// decoys an attacker adds to steer the certificate a scanner takes: a PKCS#7 of another key in
// META-INF/d20.RSA.txt and in META-INF/sub/CERT.RSA, and that key's certificate added to the v1
// block's set, where it sorts last. The scan must report the certificate `apksigner verify
// --print-certs` prints, and a CertMd5 rule for the signing key (also when it is only the past
// signer of a rotated v3 key) must match every variant, while a rule for the decoy key never does.
// Then the quirks of v1 files the platform accepts, compared with apksigner, and signers whose
// signatures do not verify, which match no rule.
#include "apk/v1_signature.h"
#include "apk/zip_reader.h"
#include "engine/scanner.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/signing_tools.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;
using fixtures::TestCertificate;

constexpr const char* kApksigner = "/usr/bin/apksigner";

struct Key {
  std::string pem, pk8;
  TestCertificate certificate;
  std::string md5;  // upper-case
};

// A fresh RSA key and self-signed certificate from openssl. The decoy's 4096-bit key makes its
// certificate longer, so it sorts after the signers' in a DER set.
Key makeKey(const TempDir& dir, const std::string& name, int bits) {
  Key key;
  const fixtures::SigningKey made =
      fixtures::makeSigningKey(dir.file(name), "rsa:" + std::to_string(bits), name);
  EXPECT_EQ(made.made.exitCode, 0) << made.made.output;
  key.pem = made.certificate;
  key.pk8 = made.pk8;
  const std::string both = dir.file(name + ".both");
  EXPECT_TRUE(fixtures::writeFile(
      both, fixtures::readFile(made.key) + fixtures::readFile(made.certificate)));
  key.certificate = fixtures::loadPemSigner(both);
  key.md5 = fixtures::md5Hex(key.certificate.der);
  return key;
}

struct Variant {
  const char* name;
  const char* schemes;  // apksigner options
  int minSdk;
  bool rotated;  // signed with a lineage from the malware key to the new key
  bool hasV1;
};

const Variant kVariants[] = {
    {"v1 only", "--v1-signing-enabled true --v2-signing-enabled false --v3-signing-enabled false",
     21, false, true},
    {"v1 v2 v3", "--v1-signing-enabled true --v2-signing-enabled true --v3-signing-enabled true",
     24, false, true},
    {"v1 v2 v3 with a rotated v3 key",
     "--v1-signing-enabled true --v2-signing-enabled true --v3-signing-enabled true", 24, true,
     true},
    {"v3 only, rotated key",
     "--v1-signing-enabled false --v2-signing-enabled false --v3-signing-enabled true", 28, true,
     false},
};

// The MD5 `apksigner verify --print-certs` prints for signer #1, upper-case; empty when the
// package does not verify.
std::string printedCertificate(const std::string& apk, int minSdk) {
  const auto verified =
      fixtures::runCommand(std::string(kApksigner) + " verify --print-certs" +
                           " --min-sdk-version " + std::to_string(minSdk) + " " + apk);
  return verified.exitCode == 0 ? fixtures::printedSignerMd5(verified.output) : "";
}

// The package rewritten with `decoy` added to the certificate set of each v1 signature block;
// the APK Signing Block is kept in front of the central directory (its digests no longer hold,
// which a scanner that reads certificates does not see).
Bytes withExtraCertificate(const std::string& apk, const TestCertificate& decoy) {
  ZipReader zip;
  if (zip.open(apk.c_str()) != kZipOk) return {};
  std::vector<std::string_view> names;
  for (const ZipEntryHandle handle : zip.entriesWithPrefix(""))
    names.push_back(zip.entryName(handle));
  const V1SignatureFiles files = classifyV1SignatureFiles(names);
  fixtures::ZipBuilder out;
  for (const ZipEntryHandle handle : zip.entriesWithPrefix("")) {
    uint32_t size = 0;
    if (!zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return {};
    Bytes data(size);
    if (zip.extractToMemory(handle, data) != static_cast<int>(size)) return {};
    const std::string name(zip.entryName(handle));
    for (const V1SignerFiles& signer : files.signers) {
      if (signer.blockName == name) data = fixtures::addCertificates(data, {decoy});
    }
    if (data.empty() && size != 0) return {};
    out.addStored(name, std::move(data));
  }
  const Bytes bytes = fixtures::readBytes(apk);
  const uint32_t cd = zip.centralDirectoryOffset();
  uint64_t blockSize = 0;
  for (int i = 7; cd >= 24 && i >= 0; --i) blockSize = blockSize << 8 | bytes[cd - 24 + i];
  if (cd >= 24 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + cd - 16, 16) ==
                      "APK Sig Block 42") {
    out.beforeCentralDirectory(Bytes(bytes.begin() + (cd - 8 - blockSize), bytes.begin() + cd));
  }
  return out.build();
}

class SignerIdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    malware_ = new Key(makeKey(*dir_, "malware", 2048));
    rotated_ = new Key(makeKey(*dir_, "rotated", 2048));
    decoy_ = new Key(makeKey(*dir_, "decoy", 4096));
    const auto lineage =
        fixtures::runCommand(std::string(kApksigner) + " rotate --out " + dir_->file("lineage") +
                             " --old-signer --key " + malware_->pk8 + " --cert " + malware_->pem +
                             " --new-signer --key " + rotated_->pk8 + " --cert " + rotated_->pem);
    ASSERT_EQ(lineage.exitCode, 0) << lineage.output;
  }
  static void TearDownTestSuite() {
    delete malware_;
    delete rotated_;
    delete decoy_;
    delete dir_;
  }

  // The unsigned package, with the decoy entries apksigner keeps (it drops only the names that
  // are v1 signature files).
  std::string unsignedPackage() const {
    const Bytes block = fixtures::makeSignedData({decoy_->certificate}, fixtures::bytesOf("x"));
    const std::string path = dir_->file("unsigned.apk");
    EXPECT_TRUE(
        fixtures::ZipBuilder()
            .addStored("AndroidManifest.xml", "placeholder")
            .addDeflated("classes.dex", fixtures::DexBuilder().addClass("Lcom/app/Main;").build())
            .addStored("META-INF/d20.RSA.txt", block)
            .addStored("META-INF/sub/CERT.RSA", block)
            .writeFile(path));
    return path;
  }

  std::string sign(const Variant& v) const {
    const std::string out = dir_->file(std::string("signed-") + std::to_string(v.minSdk) +
                                       (v.rotated ? "r" : "") + (v.hasV1 ? "1" : "") + ".apk");
    std::string signers = " --key " + malware_->pk8 + " --cert " + malware_->pem;
    if (v.rotated) {
      signers += " --next-signer --key " + rotated_->pk8 + " --cert " + rotated_->pem +
                 " --lineage " + dir_->file("lineage");
    }
    const auto signedApk = fixtures::runCommand(
        std::string(kApksigner) + " sign --min-sdk-version " + std::to_string(v.minSdk) + " " +
        v.schemes + " --v4-signing-enabled false" + signers + " --out " + out + " " +
        unsignedPackage());
    EXPECT_EQ(signedApk.exitCode, 0) << signedApk.output;
    return out;
  }

  // Which of the three keys a CertMd5 rule of a one-record database matches in `apk`, and the
  // scan's certificate and report.
  struct Scan {
    std::string certMd5;
    bool malware = false, rotated = false, decoy = false;
    ApkAnalysisReport report;
  };
  // The scan of `apk` by a one-record database whose CertMd5 rule lists `md5`.
  static AvScanResult scanByCertificate(const std::string& apk, const std::string& md5,
                                        ScanReport* report, ScanExplanation* explanation) {
    const std::string db = dir_->file("one.amf");
    EXPECT_EQ(testing::createDatabase(
                  db, {testing::virusInfo(1, 3, {testing::serverFeature(CertMd5::kType, md5)})}),
              kDbOk);
    Scanner scanner(db, ScanOptions());
    EXPECT_TRUE(scanner.initialize().ok());
    ApkKey request;
    request.apkPath = apk;
    AvScanResult result;
    scanner.scanPackage(request, result, report, explanation);
    return result;
  }

  Scan scan(const std::string& apk) const {
    Scan s;
    for (const Key* key : {malware_, rotated_, decoy_}) {
      ScanReport report;
      const AvScanResult result = scanByCertificate(apk, key->md5, &report, nullptr);
      s.certMd5 = result.apkKey.certMd5;
      s.report = report.package;
      (key == malware_ ? s.malware : key == rotated_ ? s.rotated : s.decoy) = result.virusId == 1;
    }
    return s;
  }

  static TempDir* dir_;
  static Key* malware_;
  static Key* rotated_;
  static Key* decoy_;
};
TempDir* SignerIdentityTest::dir_ = nullptr;
Key* SignerIdentityTest::malware_ = nullptr;
Key* SignerIdentityTest::rotated_ = nullptr;
Key* SignerIdentityTest::decoy_ = nullptr;

TEST_F(SignerIdentityTest, DecoysChangeNoVerdictAndEverySignerIsKnown) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const std::string apk = sign(v);
    const std::string platform = printedCertificate(apk, v.minSdk);
    ASSERT_EQ(platform, v.rotated ? rotated_->md5 : malware_->md5);

    std::vector<std::string> forms = {apk};
    std::string blockName;
    if (v.hasV1) {
      const Bytes tampered = withExtraCertificate(apk, decoy_->certificate);
      ASSERT_FALSE(tampered.empty());
      const std::string path = dir_->file("tampered.apk");
      ASSERT_TRUE(fixtures::writeBytes(path, tampered));
      // The decoy certificate did land last in the set: the first reader would have taken it.
      ZipReader zip;
      ASSERT_EQ(zip.open(path.c_str()), kZipOk);
      std::vector<std::string_view> names;
      for (const ZipEntryHandle h : zip.entriesWithPrefix("")) names.push_back(zip.entryName(h));
      const V1SignatureFiles files = classifyV1SignatureFiles(names);
      ASSERT_EQ(files.signers.size(), 1u);
      blockName = files.signers[0].blockName;
      const ZipEntryHandle block = zip.findEntry(blockName);
      ASSERT_NE(block, kNoZipEntry);
      uint32_t size = 0;
      ASSERT_TRUE(zip.getEntryInfo(block, nullptr, &size, nullptr, nullptr, nullptr));
      Bytes der(size);
      ASSERT_EQ(zip.extractToMemory(block, der), static_cast<int>(size));
      std::vector<uint8_t> last;
      ASSERT_EQ(lastV1Certificate(der, last), kV1Ok);
      EXPECT_EQ(fixtures::md5Hex(last), decoy_->md5);
      // Only without a signing block does the package still verify as a whole.
      if (std::string(v.schemes).find("--v2-signing-enabled false") != std::string::npos) {
        EXPECT_EQ(printedCertificate(path, v.minSdk), platform);
      }
      forms.push_back(path);
    }
    for (const std::string& form : forms) {
      SCOPED_TRACE(form);
      const Scan s = scan(form);
      EXPECT_EQ(s.certMd5, platform);
      EXPECT_TRUE(s.malware);
      EXPECT_EQ(s.rotated, v.rotated);
      EXPECT_FALSE(s.decoy);
      EXPECT_EQ(s.report.signersDisagree, v.rotated && v.hasV1);
      EXPECT_FALSE(s.report.signatureProblem.has_value()) << s.report.signatureProblem->text;
      // Each decoy is listed with its code; the added certificate under the block it is in.
      using Decoy = std::pair<AnalysisCode, std::string>;
      std::vector<Decoy> decoys = {{AnalysisCode::kSignatureDecoy, "META-INF/d20.RSA.txt"},
                                   {AnalysisCode::kSignatureDecoy, "META-INF/sub/CERT.RSA"}};
      if (form != apk) decoys.emplace_back(AnalysisCode::kUnnamedCertificates, blockName);
      std::vector<Decoy> got;
      for (const AnalysisNote& note : s.report.signatureDecoys)
        got.emplace_back(note.code, note.entry);
      std::sort(decoys.begin(), decoys.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, decoys);
    }
  }
}

// A v1 signer that is not the certificate the platform takes still matches a CertMd5 rule, and the
// explanation shows the evidence the match held on: that signer's digest and where it signs (the
// malware key signs v1 and is the past signer of the v3 lineage; the first is named).
TEST_F(SignerIdentityTest, RuleOnASignerThePlatformDoesNotTakeIsExplained) {
  const Variant& v = kVariants[2];  // v1 by the malware key, v3 by the key it rotated to
  const std::string apk = sign(v);
  ASSERT_EQ(printedCertificate(apk, v.minSdk), rotated_->md5);
  ScanExplanation explanation;
  const AvScanResult result = scanByCertificate(apk, malware_->md5, nullptr, &explanation);
  EXPECT_EQ(result.apkKey.certMd5, rotated_->md5);
  ASSERT_EQ(result.virusId, 1);
  ASSERT_EQ(explanation.matches.size(), 1u);
  ASSERT_EQ(explanation.matches[0].features.size(), 1u);
  const std::vector<EvidenceHit>& hits = explanation.matches[0].features[0].hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].listed, malware_->md5);
  EXPECT_EQ(hits[0].found, malware_->md5);
  EXPECT_EQ(hits[0].where, "v3 past signer");
}

// A caller that gives the certificate digest is taken at its word: no signer of the package is
// added to it.
TEST_F(SignerIdentityTest, GivenDigestIsUsedAsGiven) {
  const std::string apk = sign(kVariants[1]);
  const std::string db = dir_->file("given.amf");
  ASSERT_EQ(
      testing::createDatabase(
          db, {testing::virusInfo(1, 3, {testing::serverFeature(CertMd5::kType, malware_->md5)})}),
      kDbOk);
  Scanner scanner(db, ScanOptions());
  ASSERT_TRUE(scanner.initialize().ok());
  ApkKey request;
  request.apkPath = apk;
  request.certMd5 = rotated_->md5;
  AvScanResult result;
  scanner.scanPackage(request, result);
  EXPECT_EQ(result.apkKey.certMd5, rotated_->md5);
  EXPECT_EQ(result.virusId, 0);
}

struct Entry {
  std::string name;
  Bytes data;
};

// Every entry of a package without an APK Signing Block, in order.
std::vector<Entry> entriesOf(const std::string& apk) {
  ZipReader zip;
  std::vector<Entry> entries;
  if (zip.open(apk.c_str()) != kZipOk) return entries;
  for (const ZipEntryHandle handle : zip.entriesWithPrefix("")) {
    uint32_t size = 0;
    if (!zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return {};
    Bytes data(size);
    if (zip.extractToMemory(handle, data) != static_cast<int>(size)) return {};
    entries.push_back({std::string(zip.entryName(handle)), std::move(data)});
  }
  return entries;
}

// The files of the package's one v1 signer, directly under META-INF/ (the decoys of the unsigned
// package lie deeper or have other extensions).
bool directlyUnderMetaInf(const std::string& name) {
  return name.starts_with("META-INF/") && name.find('/', 9) == std::string::npos;
}
bool isSignatureFile(const std::string& name) {
  return directlyUnderMetaInf(name) && name.ends_with(".SF");
}
bool isBlock(const std::string& name) {
  return directlyUnderMetaInf(name) && name.ends_with(".RSA");
}

// The block's certificate `der` (4-byte long form) rewritten with an indefinite length, which
// keeps the block's size and so every length around it.
Bytes withIndefiniteCertificate(Bytes block, const Bytes& der) {
  const auto at = std::search(block.begin(), block.end(), der.begin(), der.end());
  if (at == block.end() || der.size() < 4 || der[1] != 0x82) return {};
  Bytes ber = {0x30, 0x80};
  ber.insert(ber.end(), der.begin() + 4, der.end());
  ber.insert(ber.end(), {0x00, 0x00});
  std::copy(ber.begin(), ber.end(), at);
  return block;
}

// v1 packages that the platform's JAR verifier takes but a strict reader may not: its files one
// folder down or with an empty stem, a BER certificate, a redundant zero byte in the SignerInfo's
// serial number, a first SignerInfo whose signature is broken. The scanner's certificate is the
// one the rules of the platform give (a BER certificate hashed as stored), and equals what
// apksigner prints wherever apksigner verifies the package; an unverified SignerInfo matches no
// rule.
TEST_F(SignerIdentityTest, V1QuirksThePlatformAcceptsGiveItsCertificate) {
  const Variant& v = kVariants[0];  // v1 only
  const std::vector<Entry> signedEntries = entriesOf(sign(v));
  ASSERT_FALSE(signedEntries.empty());
  Bytes sf;
  for (const Entry& e : signedEntries) {
    if (isSignatureFile(e.name)) sf = e.data;
  }
  ASSERT_FALSE(sf.empty());
  const Bytes berCertificate = [&] {
    Bytes ber = {0x30, 0x80};
    ber.insert(ber.end(), malware_->certificate.der.begin() + 4, malware_->certificate.der.end());
    ber.insert(ber.end(), {0x00, 0x00});
    return ber;
  }();
  fixtures::SignerInfoParts padded = fixtures::signerInfoFor(malware_->certificate, sf);
  padded.serial.insert(padded.serial.begin(), 0x00);
  fixtures::SignerInfoParts brokenDecoy = fixtures::signerInfoFor(decoy_->certificate, sf);
  brokenDecoy.signature[7] ^= 0x01;
  const Bytes paddedBlock = fixtures::assembleSignedData({malware_->certificate.der}, {padded});
  const Bytes firstBroken = fixtures::assembleSignedData(
      {decoy_->certificate.der, malware_->certificate.der},
      {brokenDecoy, fixtures::signerInfoFor(malware_->certificate, sf)});
  const Bytes onlyBroken = fixtures::assembleSignedData({decoy_->certificate.der}, {brokenDecoy});
  const std::string berMd5 = fixtures::md5Hex(berCertificate);  // as stored, not re-encoded
  const struct {
    const char* name;
    std::string folder;    // replaces META-INF/ in the signature files' names
    bool emptyStem;        // the files become META-INF/.SF and META-INF/.RSA
    Bytes block;           // replaces the block; empty: kept
    std::string expected;  // the certificate; empty: none
  } cases[] = {
      {"one folder down", "META-INF/x/", false, {}, malware_->md5},
      {"an empty stem", "META-INF/", true, {}, malware_->md5},
      {"a certificate of indefinite length", "META-INF/", false, {1}, berMd5},
      {"a redundant zero byte in the serial number", "META-INF/", false, paddedBlock,
       malware_->md5},
      {"the first SignerInfo broken", "META-INF/", false, firstBroken, malware_->md5},
      {"the only SignerInfo broken", "META-INF/", false, onlyBroken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ZipBuilder out;
    for (const Entry& e : signedEntries) {
      std::string name = e.name;
      Bytes data = e.data;
      if (isSignatureFile(name) || isBlock(name)) {
        const std::string stem = c.emptyStem ? "" : name.substr(9, name.rfind('.') - 9);
        name = c.folder + stem + name.substr(name.rfind('.'));
        if (isBlock(e.name) && c.block == Bytes{1}) {
          data = withIndefiniteCertificate(data, malware_->certificate.der);
        } else if (isBlock(e.name) && !c.block.empty()) {
          data = c.block;
        }
        ASSERT_FALSE(data.empty());
      }
      out.addStored(name, std::move(data));
    }
    const std::string path = dir_->file("quirk.apk");
    ASSERT_TRUE(out.writeFile(path));
    // apksigner verifies each (at the SDK where the first verified SignerInfo counts) but the
    // one whose only SignerInfo is broken.
    EXPECT_EQ(printedCertificate(path, 24), c.expected);
    const Scan s = scan(path);
    EXPECT_EQ(s.certMd5, c.expected);
    EXPECT_EQ(s.malware, c.expected == malware_->md5);
    EXPECT_FALSE(s.decoy);
    EXPECT_FALSE(s.report.signatureProblem.has_value());
    // The broken SignerInfo's certificate is listed, unverified.
    const bool decoyListed = std::any_of(
        s.report.signers.begin(), s.report.signers.end(),
        [&](const SignerIdentityReport& r) { return r.md5 == decoy_->md5 && !r.verified; });
    EXPECT_EQ(decoyListed, c.block == firstBroken || c.block == onlyBroken);
  }
}

// The signing block's attacks on a victim's CertMd5 rule: a lineage that names the victim's key
// as a past signer without its signature, and a signer whose signature is broken. Neither
// matches; a lineage the victim did sign still does.
TEST_F(SignerIdentityTest, UnverifiedBlockSignersMatchNoRule) {
  const TestCertificate& victim = malware_->certificate;
  const TestCertificate& attacker = rotated_->certificate;
  const auto signer = [](const TestCertificate& c) {
    fixtures::SchemeSigner made;
    made.certificates = {c};
    return made;
  };
  fixtures::SchemeSigner forged = signer(attacker);
  forged.lineage = fixtures::lineageValue({victim, attacker}, 1, &decoy_->certificate);
  fixtures::SchemeSigner broken = signer(victim);
  broken.brokenSignature = true;
  fixtures::SchemeSigner rotated = signer(attacker);
  rotated.lineage = fixtures::lineageValue({victim, attacker});
  const struct {
    const char* name;
    fixtures::SchemeSigner v3;
    std::string certificate;
    bool victimMatched;
  } cases[] = {
      {"a forged lineage", forged, rotated_->md5, false},
      {"a broken signature", broken, "", false},
      {"a lineage signed by the victim", rotated, rotated_->md5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = fixtures::signedSchemeValue({c.v3}, true);
    ASSERT_FALSE(value.empty());
    const std::string path = dir_->file("block.apk");
    ASSERT_TRUE(fixtures::ZipBuilder()
                    .addStored("AndroidManifest.xml", "placeholder")
                    .beforeCentralDirectory(fixtures::signingBlock({{0xf05368c0, value}}))
                    .writeFile(path));
    const Scan s = scan(path);
    EXPECT_EQ(s.certMd5, c.certificate);
    EXPECT_EQ(s.malware, c.victimMatched);
    EXPECT_EQ(s.rotated, !c.certificate.empty());
    EXPECT_FALSE(s.decoy);
  }
}

// The target SDK of the scanner's options decides the certificate taken, as a device of that
// release decides: a v3 signer for SDK 36 and up is taken on 36; on 35 the device refuses the
// package (its only v3 signer is not for it) and takes none, v2 neither; below 24 only v1 would
// count. A verified signer that is not taken still matches a CertMd5 rule, and the report says
// which SDK the choice was made for.
TEST_F(SignerIdentityTest, TheTargetSdkChoosesTheCertificate) {
  fixtures::SchemeSigner v2;
  v2.certificates = {malware_->certificate};
  fixtures::SchemeSigner v3;
  v3.certificates = {rotated_->certificate};
  v3.minSdk = 36;
  const std::string path = dir_->file("by-sdk.apk");
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("AndroidManifest.xml", "placeholder")
                  .beforeCentralDirectory(fixtures::signingBlock(
                      {{0x7109871a, fixtures::signedSchemeValue({v2}, false)},
                       {0xf05368c0, fixtures::signedSchemeValue({v3}, true)}}))
                  .writeFile(path));
  const std::string db = dir_->file("by-sdk.amf");
  ASSERT_EQ(
      testing::createDatabase(
          db, {testing::virusInfo(1, 3, {testing::serverFeature(CertMd5::kType, malware_->md5)})}),
      kDbOk);
  const struct {
    uint32_t targetSdk;
    std::string certificate;
    bool refused;
  } cases[] = {{36, rotated_->md5, false},
               {35, "", true},
               {28, "", true},
               {27, malware_->md5, false},
               {23, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetSdk);
    ScanOptions options;
    options.apk.targetSdk = c.targetSdk;
    Scanner scanner(db, options);
    ASSERT_TRUE(scanner.initialize().ok());
    ApkKey request;
    request.apkPath = path;
    AvScanResult result;
    ScanReport report;
    scanner.scanPackage(request, result, &report, nullptr);
    EXPECT_EQ(result.apkKey.certMd5, c.certificate);
    EXPECT_EQ(report.package.targetSdk, c.targetSdk);
    EXPECT_EQ(report.package.refusedForTargetSdk, c.refused);
    // The malware key signs v2 and verifies on every release, taken or not.
    EXPECT_EQ(result.virusId, 1);
  }
}

}  // namespace
}  // namespace kiln
