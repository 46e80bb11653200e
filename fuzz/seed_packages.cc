#include "fuzz/seed_packages.h"

#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <cstring>

namespace kiln::fuzz {
namespace {

using fixtures::Bytes;

constexpr uint32_t kV2Id = 0x7109871a;
constexpr uint32_t kV3Id = 0xf05368c0;
constexpr uint32_t kV31Id = 0x1b93ad61;
constexpr uint32_t kPaddingId = 0x42726577;

void putLe(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes prefixed(const Bytes& inner) {
  Bytes out;
  putLe(out, inner.size(), 4);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u32(uint32_t v) {
  Bytes out;
  putLe(out, v, 4);
  return out;
}

// One scheme value: a sequence holding one signer whose signed data lists `certs`. v3 and v3.1
// signers carry the SDK range in the signed data and in the signer.
Bytes schemeValue(const std::vector<Bytes>& certs, bool v3) {
  const Bytes digest = prefixed(concat({u32(0x0103), prefixed(Bytes(32, 0xAB))}));
  Bytes certificates;
  for (const Bytes& c : certs) certificates = concat({certificates, prefixed(c)});
  Bytes signedData = concat({prefixed(digest), prefixed(certificates)});
  if (v3) signedData = concat({signedData, u32(24), u32(0x7FFFFFFF)});
  signedData = concat({signedData, prefixed({})});
  const Bytes signature = prefixed(concat({u32(0x0103), prefixed(Bytes(64, 0xCD))}));
  Bytes signer = prefixed(signedData);
  if (v3) signer = concat({signer, u32(24), u32(0x7FFFFFFF)});
  signer = concat({signer, prefixed(prefixed(signature)), prefixed(Bytes(91, 0x30))});
  return prefixed(prefixed(signer));
}

Bytes signingBlock(const std::vector<std::pair<uint32_t, Bytes>>& pairs) {
  Bytes body;
  for (const auto& [id, value] : pairs) {
    putLe(body, value.size() + 4, 8);
    putLe(body, id, 4);
    body.insert(body.end(), value.begin(), value.end());
  }
  const uint64_t size = body.size() + 8 + 16;
  Bytes block;
  putLe(block, size, 8);
  block.insert(block.end(), body.begin(), body.end());
  putLe(block, size, 8);
  const char* magic = "APK Sig Block 42";
  block.insert(block.end(), magic, magic + std::strlen(magic));
  return block;
}

}  // namespace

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
  odd.addStored("a", "first").addStored("a", "second").addDeflated("b", Bytes(5000, 'z'));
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
  odd.archiveComment("comment PK");
  ok &= write(dir, "odd", odd.build());
  fixtures::ZipBuilder one;
  one.addStored("classes.dex", dex);
  ok &= write(dir, "one-entry", one.build());
  return ok;
}

bool dexSeeds(const std::filesystem::path& dir, SeedWriter write, const Bytes& dex) {
  fixtures::DexBuilder later;
  later.version("038").addClass("La;").addClass("L;").addClass("Lno/semicolon");
  fixtures::DexBuilder tiny;
  tiny.addClass("LX;");
  return write(dir, "sample", dex) && write(dir, "later-version", later.build()) &&
         write(dir, "tiny", tiny.build()) && write(dir, "dey", fixtures::wrapInDey(dex));
}

bool signingSeeds(const std::filesystem::path& dir, SeedWriter write,
                  const fixtures::TestCertificate& rsa, const fixtures::TestCertificate& ec) {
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
    ok &= write(dir, name, concat({u32(layout.centralDirectoryOffset), archive}));
  }
  return ok;
}

bool v1Seeds(const std::filesystem::path& dir, SeedWriter write,
             const fixtures::TestCertificate& rsa, const fixtures::TestCertificate& ec) {
  const Bytes content = fixtures::bytesOf("Signature-Version: 1.0\r\n");
  const Bytes one = fixtures::makeSignedData({rsa}, content);
  const Bytes chain = fixtures::makeSignedData({ec, rsa}, content);
  return !one.empty() && !chain.empty() && write(dir, "rsa", one) && write(dir, "chain", chain);
}

bool manifestSeeds(const std::filesystem::path& dir, SeedWriter write) {
  fixtures::ManifestBuilder utf8;
  utf8.utf8().package("org.spy.a").versionCodeHex(0x10203).activity("org.spy.a.Main");
  fixtures::ManifestBuilder noMap;
  noMap.resourceMap(false).package("com.app").versionCodeText("2147483647");
  fixtures::ManifestBuilder bare;
  bare.package("x");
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
  if (rsa.der.empty() || ec.der.empty()) return false;
  return zipSeeds(root / "zip_reader", write, dex) && dexSeeds(root / "dex_file", write, dex) &&
         signingSeeds(root / "signing_block", write, rsa, ec) &&
         v1Seeds(root / "signature_v1", write, rsa, ec) &&
         manifestSeeds(root / "binary_manifest", write);
}

}  // namespace kiln::fuzz
