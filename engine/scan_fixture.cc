/*
 * Produces the two sides of a scan test: the inputs, as database records and package files, and
 * the verdict expected from them. virusInfo and expectedVerdict build the same texts and numbers
 * from an id separately, so a change to a pattern in one must be repeated in the other.
 * createDatabase goes through writeDatabase and differs only in starting from no file.
 */
#include "engine/scan_fixture.h"

#include "database/malware_update.h"
#include "database/passphrase.h"
#include "database/server_feature.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/pkcs7_builder.h"

#include <algorithm>
#include <cstdio>

namespace kiln {

std::ostream& operator<<(std::ostream& out, const ApkKey& k) {
  return out << "{name '" << k.packageName << "' t1 '" << k.text1 << "' cert '" << k.certMd5
             << "' t3 '" << k.text3 << "' version " << k.versionCode << " size " << k.apkSize
             << " path '" << k.apkPath << "' n7 " << k.number7 << "}";
}

std::ostream& operator<<(std::ostream& out, const AvScanResult& r) {
  return out << "{key " << r.apkKey << " category " << r.category << " t8 '" << r.text8 << "' t6 '"
             << r.text6 << "' n4 " << r.number4 << " id " << r.virusId << " t5 '" << r.text5
             << "' t10 '" << r.text10 << "'}";
}

}  // namespace kiln

namespace kiln::testing {
namespace {

// Turns a dotted class name into a DEX type descriptor: "com.a.B" becomes "Lcom/a/B;". The
// parameter is a copy, so the caller's name is not altered.
std::string descriptorOf(std::string dotted) {
  std::replace(dotted.begin(), dotted.end(), '.', '/');
  return "L" + dotted + ";";
}

}  // namespace

VirusFeature serverFeature(int32_t type, std::string text) {
  VirusFeature f;
  // The sum is narrowed to 16 bits, so it must fit an int16_t to keep its value.
  f.code = static_cast<int16_t>(type + kServerCodeBit);
  f.text = std::move(text);
  return f;
}

VirusInfo virusInfo(int32_t id, int32_t category, std::vector<VirusFeature> features,
                    int32_t priority) {
  VirusInfo info;
  info.id = id;
  info.name1 = "name-" + std::to_string(id);
  info.text4 = "desc-" + std::to_string(id);
  info.text8 = "kind-" + std::to_string(id);
  info.text13 = "note-" + std::to_string(id);
  info.number7 = id * 10;
  info.category = category;
  info.priority = priority;
  info.action = kActionAddOrReplace;
  info.features = std::move(features);
  return info;
}

// Several fields change name between record and verdict: name1 is expected in text5, text4 in
// text6, text13 in text10 and number7 in number4. With id 7, text5 is "name-7" and number4 is 70.
AvScanResult expectedVerdict(const ApkKey& request, int32_t id, int32_t category) {
  AvScanResult r;
  r.apkKey = request;
  // With nothing reported, only the key is filled in and the id is ignored.
  if (category == 0) return r;
  r.category = category;
  r.text5 = "name-" + std::to_string(id);
  r.text6 = "desc-" + std::to_string(id);
  r.text8 = "kind-" + std::to_string(id);
  r.text10 = "note-" + std::to_string(id);
  r.number4 = id * 10;
  r.virusId = id;
  return r;
}

int writeDatabase(const std::string& path, const std::vector<VirusInfo>& infos,
                  int32_t dataVersion) {
  VirusServerInfo server;
  server.dataVersion = dataVersion;
  // This is the pass phrase ScanOptions starts with, so a test using default options need not set
  // one.
  return updateDatabaseFile(path, server, infos, defaultPassphrase());
}

int createDatabase(const std::string& path, const std::vector<VirusInfo>& infos,
                   int32_t dataVersion) {
  // Deleting first keeps earlier records out of the new database. The result is ignored because
  // the file may simply not exist yet.
  std::remove(path.c_str());
  return writeDatabase(path, infos, dataVersion);
}

std::string writePackage(const std::string& path, const PackageContents& contents) {
  fixtures::ZipBuilder zip;
  zip.addStored("AndroidManifest.xml", "manifest");
  if (contents.withDex) {
    fixtures::DexBuilder dex;
    for (const std::string& name : contents.classes) dex.addClass(descriptorOf(name));
    for (const std::string& text : contents.strings) dex.addString(text);
    zip.addDeflated("classes.dex", dex.build());
  }
  for (const auto& [name, text] : contents.entries) zip.addStored(name, text);
  std::string digest;
  if (contents.signedWithRsa) {
    const fixtures::TestCertificate cert =
        fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "engine test");
    const fixtures::Bytes block = fixtures::makeSignedData({cert}, fixtures::bytesOf("MANIFEST"));
    // Returning here leaves the output path unwritten.
    if (cert.der.empty() || block.empty()) return "error";
    zip.addStored("META-INF/CERT.RSA", block);
    // The digest covers the certificate's DER bytes alone, not the signature block that wraps
    // them.
    digest = fixtures::md5Hex(cert.der);
  }
  return zip.writeFile(path) ? digest : "error";
}

}  // namespace kiln::testing
