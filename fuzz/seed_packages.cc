/*
 * Makes seed inputs for the package-reading targets, from ordinary files to odd ones.
 * writePackageSeeds creates one DEX image and two certificates and hands them to a helper per
 * target, which builds the variants and passes them to the writer. samplePackage shares the same
 * DEX, manifest and base archive, so whole scans meet the content that the rules in scanRecords
 * look for.
 */
#include "fuzz/seed_packages.h"

#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/zip_builder.h"

namespace kiln::fuzz {
namespace {

using fixtures::Bytes;

// IDs of the ID-value pairs inside an APK Signing Block; the padding pair carries no signer.
constexpr uint32_t kV2Id = 0x7109871a;
constexpr uint32_t kV3Id = 0xf05368c0;
constexpr uint32_t kV31Id = 0x1b93ad61;
constexpr uint32_t kPaddingId = 0x42726577;

}  // namespace

// Class names are given as descriptors, so Lcom/evil/Payload; is com.evil.Payload. The string
// one|two holds a bar, which a rule has to escape to match it.
Bytes sampleDex() {
  fixtures::DexBuilder dex;
  dex.addClass("Lcom/evil/Payload;", "Payload.java")
      .addClass("Lorg/spy/a/Miner;")
      .addClass("Lcom/app/Main$Inner;")
      .addString("http://c2.example/upload")
      .addString("one|two");
  return dex.build();
}

namespace {

Bytes sampleManifest() {
  fixtures::ManifestBuilder manifest;
  manifest.package("com.bad.app")
      .versionCode(15)
      .versionName("1.5")
      .minSdk(21)
      .activity("com.evil.Payload");
  return manifest.build();
}

// Returns the builder, not the bytes, so that samplePackage can still add entries before building.
fixtures::ZipBuilder basePackage(const Bytes& dex) {
  fixtures::ZipBuilder zip;
  zip.addDeflated("AndroidManifest.xml", sampleManifest())
      .addDeflated("classes.dex", dex)
      .addStored("lib/x86/libhide.so", "ELF-ish")
      .addStored("res/raw/empty", "");
  return zip;
}

bool zipSeeds(const std::filesystem::path& dir, SeedWriter write, const Bytes& dex) {
  bool ok = write(dir, "package", basePackage(dex).build());
  fixtures::ZipBuilder odd;
  // Two entries share the name "a" with different content, which makes a reader choose between
  // them.
  odd.addStored("a", "first").addStored("a", "second").addDeflated("b", Bytes(5000, 'z'));
  // The entry declares 50 bytes but its data is 100, so a reader that sizes its buffer by the
  // declared length meets more output than it expects.
  fixtures::ZipItem lying;
  lying.name = "lies";
  lying.data = Bytes(100, 'q');
  lying.deflate = true;
  lying.method = 8;
  lying.uncompressedSize = 50;
  odd.add(lying);
  fixtures::ZipItem unknown;
  unknown.name = "method-99";
  unknown.data = Bytes(10, 'u');
  unknown.method = 99;
  odd.add(unknown);
  // The comment contains PK, the two letters that open ZIP record signatures, to try the backward
  // search for the end record.
  odd.archiveComment("comment PK");
  ok &= write(dir, "odd", odd.build());
  fixtures::ZipBuilder one;
  one.addStored("classes.dex", dex);
  ok &= write(dir, "one-entry", one.build());
  return ok;
}

bool dexSeeds(const std::filesystem::path& dir, SeedWriter write, const Bytes& dex) {
  fixtures::DexBuilder later;
  // Edge cases of descriptors: a one-letter class, an empty name, and one without its closing
  // semicolon.
  later.version("038").addClass("La;").addClass("L;").addClass("Lno/semicolon");
  fixtures::DexBuilder tiny;
  tiny.addClass("LX;");
  return write(dir, "sample", dex) && write(dir, "later-version", later.build()) &&
         write(dir, "tiny", tiny.build()) && write(dir, "dey", fixtures::wrapInDey(dex));
}

bool signingSeeds(const std::filesystem::path& dir, SeedWriter write,
                  const fixtures::TestCertificate& rsa, const fixtures::TestCertificate& ec) {
  using fixtures::schemeValue;
  using fixtures::signingBlock;
  // In v2-v3 the schemes name different first certificates, RSA and EC, so the choice of scheme
  // shows in the result. The block in unknown-pair holds no scheme ID at all and so names no
  // signer.
  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"v2", signingBlock({{kV2Id, schemeValue({rsa.der}, false)}, {kPaddingId, Bytes(64, 0)}})},
      {"v2-v3", signingBlock({{kV2Id, schemeValue({rsa.der}, false)},
                              {kV3Id, schemeValue({ec.der, rsa.der}, true)}})},
      {"v31", signingBlock(
                  {{kV3Id, schemeValue({rsa.der}, true)}, {kV31Id, schemeValue({ec.der}, true)}})},
      {"unknown-pair", signingBlock({{0x12345678, Bytes(20, 1)}})},
  };
  bool ok = true;
  for (const auto& [name, block] : blocks) {
    fixtures::ZipBuilder zip;
    zip.addStored("AndroidManifest.xml", "m").beforeCentralDirectory(block);
    fixtures::ZipLayout layout;
    const Bytes archive = zip.build(&layout);
    Bytes seed;
    // The signing_block target takes the first four bytes as the offset, low byte first, and the
    // rest as the archive. The offset therefore counts from the archive's start, not the seed's:
    // 300 is stored as 2C 01 00 00. It is known only after build has filled the layout.
    fixtures::appendU32(seed, layout.centralDirectoryOffset);
    fixtures::appendBytes(seed, archive);
    ok &= write(dir, name, seed);
  }
  return ok;
}

bool v1Seeds(const std::filesystem::path& dir, SeedWriter write,
             const fixtures::TestCertificate& rsa, const fixtures::TestCertificate& ec) {
  // This must equal, byte for byte, the .SF text that the signature_v1 and x509_pkcs7 targets
  // supply, line ending included; otherwise the signatures would not verify there.
  const Bytes content = fixtures::bytesOf("Signature-Version: 1.0\r\n");
  const Bytes one = fixtures::makeSignedData({rsa}, content);
  const Bytes chain = fixtures::makeSignedData({ec, rsa}, content);
  return !one.empty() && !chain.empty() && write(dir, "rsa", one) && write(dir, "chain", chain);
}

// The v1 blocks, a certificate and a name alone, for the own X.509 and PKCS#7 reading.
bool x509Seeds(const std::filesystem::path& dir, SeedWriter write,
               const fixtures::TestCertificate& rsa, const fixtures::TestCertificate& ec) {
  const fixtures::SignerInfoParts info =
      fixtures::signerInfoFor(ec, fixtures::bytesOf("Signature-Version: 1.0\r\n"), true);
  return v1Seeds(dir, write, rsa, ec) && write(dir, "certificate", rsa.der) &&
         !info.issuer.empty() && write(dir, "name", info.issuer);
}

bool manifestSeeds(const std::filesystem::path& dir, SeedWriter write) {
  fixtures::ManifestBuilder utf8;
  // The version is written in hexadecimal form: 0x10203 is 65536 + 512 + 3 = 66051.
  utf8.utf8().package("org.spy.a").versionCodeHex(0x10203).activity("org.spy.a.Main");
  fixtures::ManifestBuilder noMap;
  // Without a resource map the attributes can be told only by their names. The version is text
  // here, at the largest value an int32_t holds.
  noMap.resourceMap(false).package("com.app").versionCodeText("2147483647");
  fixtures::ManifestBuilder bare;
  bare.package("x");
  // Binary XML whose root is not a manifest, though it has a package attribute.
  fixtures::XmlElement other;
  other.name = "resources";
  other.attributes.push_back({false, "package", 0, fixtures::XmlValueType::kString, "p", 0});
  return write(dir, "utf16", sampleManifest()) && write(dir, "utf8", utf8.build()) &&
         write(dir, "no-resource-map", noMap.build()) && write(dir, "bare", bare.build()) &&
         write(dir, "not-manifest", fixtures::writeBinaryXml(other, {}));
}

}  // namespace

SamplePackage samplePackage(bool signedV1) {
  fixtures::DexBuilder second;
  second.addClass("Lcom/evil/Loader;").addString("su -c");
  fixtures::ZipBuilder zip = basePackage(sampleDex());
  zip.addDeflated("classes2.dex", second.build());
  SamplePackage package;
  if (signedV1) {
    const auto rsa = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "fuzz sample");
    const Bytes block = fixtures::makeSignedData({rsa}, fixtures::bytesOf("manifest digest"));
    // The package is still empty here, and callers take empty bytes as failure; bytes is therefore
    // filled last.
    if (rsa.der.empty() || block.empty()) return package;
    fixtures::ZipItem signature;
    signature.name = "META-INF/CERT.RSA";
    signature.data = block;
    zip.add(signature);
    package.certMd5 = fixtures::md5Hex(rsa.der);
  }
  package.bytes = zip.build();
  return package;
}

bool writePackageSeeds(const std::filesystem::path& root, SeedWriter write) {
  const Bytes dex = sampleDex();
  const auto rsa = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "fuzz rsa");
  const auto ec = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "fuzz ec");
  // Checked before the first write, so a failed certificate leaves no seeds behind. After that,
  // the && chain stops at the first target that fails.
  if (rsa.der.empty() || ec.der.empty()) return false;
  return zipSeeds(root / "zip_reader", write, dex) && dexSeeds(root / "dex_file", write, dex) &&
         signingSeeds(root / "signing_block", write, rsa, ec) &&
         v1Seeds(root / "signature_v1", write, rsa, ec) &&
         x509Seeds(root / "x509_pkcs7", write, rsa, ec) &&
         manifestSeeds(root / "binary_manifest", write);
}

}  // namespace kiln::fuzz
