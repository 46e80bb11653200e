// amscan_demo_packages SIGNER.pem OUTDIR: writes the three demo packages into OUTDIR.
//   flashlight.apk  com.vaultkit.demo.flashlight 3: an ad-fraud payload in classes2.dex, signed
//                   with the demo signer (detected by class prefix and certificate);
//   wallpaper.apk   com.vaultkit.demo.wallpaper 7: signed with a key of its own (detected by
//                   package name and version range);
//   notes.apk       com.vaultkit.demo.notes 12: signed with the demo signer, nothing else (clean).
// SIGNER.pem holds the demo signer's private key and certificate (samples/demo-signer.pem), so
// that the demo rule file can name the certificate's digest.
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kiln::fixtures::Bytes;
using kiln::fixtures::TestCertificate;

std::string base64Sha256(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * EVP_MAX_MD_SIZE / 3 + 4> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(encoded.begin(), encoded.begin() + std::max(written, 0));
}

struct Entry {
  std::string name;
  Bytes data;
};

// A JAR (v1) signature over `entries`: MANIFEST.MF with each entry's SHA-256, CERT.SF with the
// digests of the manifest and of each of its sections, and CERT.RSA, the PKCS#7 signed-data
// over CERT.SF.
std::vector<Entry> v1Signature(const std::vector<Entry>& entries, const TestCertificate& signer) {
  std::string manifest = "Manifest-Version: 1.0\r\nCreated-By: amscanner demo\r\n\r\n";
  std::string sections;
  for (const Entry& entry : entries) {
    const std::string section = "Name: " + entry.name + "\r\nSHA-256-Digest: " +
                                base64Sha256(std::string(entry.data.begin(), entry.data.end())) +
                                "\r\n\r\n";
    manifest += section;
    sections += "Name: " + entry.name + "\r\nSHA-256-Digest: " + base64Sha256(section) + "\r\n\r\n";
  }
  const std::string signatureFile =
      "Signature-Version: 1.0\r\nCreated-By: amscanner demo\r\n"
      "SHA-256-Digest-Manifest: " +
      base64Sha256(manifest) + "\r\n\r\n" + sections;
  const Bytes sf(signatureFile.begin(), signatureFile.end());
  return {{"META-INF/MANIFEST.MF", Bytes(manifest.begin(), manifest.end())},
          {"META-INF/CERT.SF", sf},
          {"META-INF/CERT.RSA", kiln::fixtures::makeSignedData({signer}, sf)}};
}

struct DemoPackage {
  std::string file;
  std::string packageName;
  int32_t versionCode;
  std::vector<std::vector<std::string>> dexClasses;  // one list per classes*.dex
  std::vector<std::string> strings;
};

bool writePackage(const DemoPackage& demo, const TestCertificate& signer, const std::string& dir) {
  std::vector<Entry> entries;
  kiln::fixtures::ManifestBuilder manifest;
  manifest.package(demo.packageName).versionCode(demo.versionCode).versionName("1.0").minSdk(24);
  manifest.activity(demo.dexClasses.front().front());
  entries.push_back({"AndroidManifest.xml", manifest.build()});
  for (size_t i = 0; i < demo.dexClasses.size(); ++i) {
    kiln::fixtures::DexBuilder dex;
    for (const std::string& dotted : demo.dexClasses[i]) {
      std::string descriptor = "L" + dotted + ";";
      for (char& c : descriptor) c = c == '.' ? '/' : c;
      dex.addClass(descriptor);
    }
    if (i == 0) {
      for (const std::string& text : demo.strings) dex.addString(text);
    }
    const std::string name = i == 0 ? "classes.dex" : "classes" + std::to_string(i + 1) + ".dex";
    entries.push_back({name, dex.build()});
  }
  std::vector<Entry> signature = v1Signature(entries, signer);
  if (signature.back().data.empty()) return false;
  kiln::fixtures::ZipBuilder zip;
  for (Entry& entry : signature) zip.addDeflated(entry.name, std::move(entry.data));
  for (Entry& entry : entries) zip.addDeflated(entry.name, std::move(entry.data));
  return zip.writeFile(dir + "/" + demo.file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: amscan_demo_packages SIGNER.pem OUTDIR\n");
    return 2;
  }
  const TestCertificate demoSigner = kiln::fixtures::loadPemSigner(argv[1]);
  if (demoSigner.der.empty()) {
    std::fprintf(stderr, "amscan_demo_packages: cannot read a key and certificate from %s\n",
                 argv[1]);
    return 2;
  }
  const TestCertificate ownSigner =
      kiln::fixtures::makeSelfSigned(kiln::fixtures::KeyKind::kRsa, "Wallpaper Studio");
  const std::string dir = argv[2];
  const std::pair<DemoPackage, const TestCertificate*> packages[] = {
      {{"flashlight.apk",
        "com.vaultkit.demo.flashlight",
        3,
        {{"com.vaultkit.demo.flashlight.MainActivity", "com.vaultkit.demo.flashlight.Torch"},
         {"com.adnet.payload.Loader", "com.adnet.payload.Beacon"}},
        {"https://ads.example.invalid/beacon"}},
       &demoSigner},
      {{"wallpaper.apk",
        "com.vaultkit.demo.wallpaper",
        7,
        {{"com.vaultkit.demo.wallpaper.MainActivity", "com.vaultkit.demo.wallpaper.Uploader"}},
        {}},
       &ownSigner},
      {{"notes.apk",
        "com.vaultkit.demo.notes",
        12,
        {{"com.vaultkit.demo.notes.MainActivity", "com.vaultkit.demo.notes.NoteStore"}},
        {"notes.db"}},
       &demoSigner},
  };
  for (const auto& [demo, signer] : packages) {
    if (!writePackage(demo, *signer, dir)) {
      std::fprintf(stderr, "amscan_demo_packages: cannot write %s/%s\n", dir.c_str(),
                   demo.file.c_str());
      return 2;
    }
    std::printf("%s/%s\n", dir.c_str(), demo.file.c_str());
  }
  return 0;
}
