// Writes the inputs of the JVM tests and the packets they must receive, into the directory named
// by the first argument: generated packages (package.apk, and clean.apk without the malicious
// class), the update packets that build the database, scan requests, and the encoded results
// expected for each call. Results are compared byte for byte;
// the encoding is canonical (keys and tags in ascending order), so equal bytes mean the packet
// decodes to the expected struct.
#include "codec/uni_attribute.h"
#include "database/feature_records.h"
#include "packets/packets.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kiln {
namespace {

using testing::serverFeature;
using testing::virusInfo;

// An "ak" value that stops after tag 2, as a request without its required tag 3.
struct PartialApkKey {
  static constexpr const char* kTypeName = "ORBIS.ApkKey";
  std::string packageName = "com.victim";
  std::string text1 = "t1";
  std::string certMd5;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.packageName, kRequired);
    f(1, self.text1, kRequired);
    f(2, self.certMd5, kRequired);
  }
};

template <class T>
Bytes packet(const char* key, const T& value) {
  UniAttribute p;
  p.put(key, value);
  return p.encode();
}

bool write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  if (fixtures::writeBytes(dir + "/" + name, bytes)) return true;
  std::fprintf(stderr, "make_java_fixtures: cannot write %s/%s\n", dir.c_str(), name.c_str());
  return false;
}

ApkKey request(std::string name, std::string cert, std::string path) {
  ApkKey k;
  k.packageName = std::move(name);
  k.text1 = "one";
  k.certMd5 = std::move(cert);
  k.text3 = "three";
  k.versionCode = 5;
  k.apkSize = 4096;
  k.apkPath = std::move(path);
  k.number7 = 77;
  return k;
}

constexpr int kCutPoints = 16;

bool run(const std::string& dir) {
  const std::string apk = dir + "/package.apk";
  testing::PackageContents contents;
  contents.classes = {"com.evil.Payload", "com.app.Main"};
  contents.strings = {"http://c2.example"};
  contents.entries = {{"assets/x.bin", "xx"}};
  if (testing::writePackage(apk, contents) == "error") return false;
  testing::PackageContents cleanContents;
  cleanContents.classes = {"com.app.Main"};
  cleanContents.strings = {"hello"};
  if (testing::writePackage(dir + "/clean.apk", cleanContents) == "error") return false;

  VirusServerInfo server;
  server.dataVersion = 2026;
  const std::vector<VirusInfo> records = {
      virusInfo(10, 3, {serverFeature(ClassPrefix::kType, "com.evil.")}, 1),
      virusInfo(11, 3,
                {serverFeature(ConstantString::kType, "http://c2.example"),
                 serverFeature(ZipEntry::kType, "assets/x.bin|2|*")},
                7),
      virusInfo(12, 2, {serverFeature(PackageName::kType, "com.victim")}),
      virusInfo(13, 7, {serverFeature(CertMd5::kType, "0123456789abcdef0123456789abcdef")}),
  };
  const std::vector<VirusInfo> more = {
      virusInfo(14, 3, {serverFeature(PackageName::kType, "com.victim")}, 9)};

  // A classes.dex that is no DEX (skipped), and a central directory holding one record more
  // than its end record announces (the limit of what is read).
  const std::string badDex = dir + "/bad_dex.apk";
  const std::string pastCount = dir + "/past_count.apk";
  if (!fixtures::ZipBuilder()
           .addStored("AndroidManifest.xml", "manifest")
           .addStored("classes.dex",
                      "dex\n099\0 not a DEX image at all, padded past the header......"
                      "..................................................")
           .writeFile(badDex) ||
      !fixtures::ZipBuilder()
           .addStored("AndroidManifest.xml", "manifest")
           .addStored("assets/hidden.bin", "h")
           .endEntryCount(1)
           .writeFile(pastCount)) {
    return false;
  }

  const ApkKey onPackage = request("com.app", "given-cert", apk);
  const ApkKey byName = request("com.victim", "", dir + "/absent.apk");
  const ApkKey byCert = request("", "0123456789ABCDEF0123456789ABCDEF", dir + "/absent.apk");
  const ApkKey onBadDex = request("com.app", "given-cert", badDex);
  const ApkKey onPastCount = request("com.app", "given-cert", pastCount);
  AvScanResult noScanner;
  noScanner.analysisStatus = kAnalysisPackageUnreadable;
  noScanner.analysisReason = "no scanner for this handle";
  VirusClientInfo header;
  header.dataVersion = 2026;
  header.formatVersion = 3;
  VirusClientInfo fresh;
  fresh.formatVersion = 3;

  // Copies of the package that the preloaded test library cuts short after k reads, and the
  // requests that scan them.
  const Bytes packageBytes = fixtures::readBytes(apk);
  for (int k = 0; k < kCutPoints; ++k) {
    const std::string cut = dir + "/package.cut-after-" + std::to_string(k) + "-reads.apk";
    if (!write(dir, "package.cut-after-" + std::to_string(k) + "-reads.apk", packageBytes) ||
        !write(dir, "ak_cut_" + std::to_string(k) + ".bin",
               packet(kApkKeyKey, request("com.app", "", cut)))) {
      return false;
    }
  }

  return write(dir, "vsi.bin", packet(kServerInfoKey, server)) &&
         write(dir, "vil.bin", packet(kVirusListKey, records)) &&
         write(dir, "vil_more.bin", packet(kVirusListKey, more)) &&
         write(dir, "ak_package.bin", packet(kApkKeyKey, onPackage)) &&
         write(dir, "ak_name.bin", packet(kApkKeyKey, byName)) &&
         write(dir, "ak_cert.bin", packet(kApkKeyKey, byCert)) &&
         write(dir, "ak_partial.bin", packet(kApkKeyKey, PartialApkKey{})) &&
         write(dir, "garbage.bin", fixtures::bytesOf("\x01\x02 not a packet")) &&
         write(dir, "ten.db", fixtures::bytesOf("0123456789")) &&
         write(dir, "qsr_package.bin",
               packet(kScanResultKey, testing::expectedVerdict(onPackage, 11, 3))) &&
         write(dir, "qsr_name.bin",
               packet(kScanResultKey, testing::unopenedVerdict(byName, 12, 2))) &&
         write(dir, "qsr_name_more.bin",
               packet(kScanResultKey, testing::unopenedVerdict(byName, 14, 3))) &&
         write(dir, "qsr_name_none.bin",
               packet(kScanResultKey, testing::unopenedVerdict(byName, 0, 0))) &&
         write(dir, "qsr_cert.bin",
               packet(kScanResultKey, testing::unopenedVerdict(byCert, 13, 7))) &&
         write(dir, "qsr_default.bin",
               packet(kScanResultKey, testing::unopenedVerdict(ApkKey{}, 0, 0))) &&
         write(dir, "qsr_no_scanner.bin", packet(kScanResultKey, noScanner)) &&
         write(dir, "ak_bad_dex.bin", packet(kApkKeyKey, onBadDex)) &&
         write(dir, "ak_past_count.bin", packet(kApkKeyKey, onPastCount)) &&
         write(dir, "vci_db.bin", packet(kClientInfoKey, header)) &&
         write(dir, "vci_fresh.bin", packet(kClientInfoKey, fresh)) &&
         write(dir, "vci_zero.bin", packet(kClientInfoKey, VirusClientInfo{}));
}

}  // namespace
}  // namespace kiln

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_java_fixtures DIR\n");
    return 2;
  }
  return kiln::run(argv[1]) ? 0 : 1;
}
