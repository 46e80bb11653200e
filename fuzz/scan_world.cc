/*
 * Builds the fixed database and sample package for whole scans, and writes seeds for the targets.
 * The constructor turns the update's rules into records, encodes and enciphers them, and has a
 * Scanner load the result by path. The ids gathered on the way are those checkVerdict accepts.
 * Rules, request and package match by value, so changing one can mean changing the others.
 */
#include "fuzz/scan_world.h"

#include "base/bytes.h"
#include "codec/uni_attribute.h"
#include "crypto/block_cipher.h"
#include "database/amf_database.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include "fuzz/fuzz_support.h"

#include <cstring>

namespace kiln::fuzz {
namespace {

using testing::serverFeature;
using testing::virusInfo;

// The database file bytes: the 28-byte header and the enciphered body.
std::string databaseFile(const std::vector<MalwareRecord>& records) {
  std::string body;
  check(encodeDatabaseBody(records, body) == kDbOk, "scan database does not encode");
  const std::string cipher = encipherString(body, defaultPassphrase());
  check(!cipher.empty(), "scan database does not encipher");
  // The header stays in clear before the cipher. The zero fill leaves byte 3, just after the three
  // letters, at zero.
  std::string file(28, '\0');
  std::memcpy(file.data(), "amf", 3);
  file[4] = 3;
  return file + cipher;
}

// A memory file kept open for the process; its path.
std::string keptFile(std::span<const uint8_t> bytes) {
  // The descriptor is left open because the returned path names it by number: once closed, the
  // path would lead nowhere or to another file.
  const int fd = fixtures::memoryFile(bytes);
  check(fd >= 0, "no memory file");
  return descriptorPath(fd);
}

}  // namespace

std::vector<VirusInfo> scanRecords(const std::string& certMd5) {
  // The values fit the sample package and matchingRequest: version 15 lies in 10-20, and size 4096
  // is listed. In 1007 the escaped bar is part of the text, so the value holds two strings, the
  // second being one|two. Record 12 has no features.
  return {
      virusInfo(1, 1, {serverFeature(1001, "com.bad.app|com.worse.app")}, 0),
      virusInfo(2, 2, {serverFeature(1002, certMd5)}, 0),
      virusInfo(3, 7, {serverFeature(1003, "4096|8192")}, 0),
      virusInfo(4, 3, {serverFeature(1004, "com.evil.|org.spy.")}, 5),
      virusInfo(5, 3, {serverFeature(1005, "Payload|.Miner")}, 9),
      virusInfo(6, 2, {serverFeature(1006, "lib/x86/libhide.so|*|*")}, 0),
      virusInfo(7, 3, {serverFeature(1007, "http://c2.example/upload|one\\|two")}, 1),
      virusInfo(8, 1, {serverFeature(1008, "10-20|30-40")}, 0),
      virusInfo(9, 3, {serverFeature(1009, "2|Payload|Miner|Loader")}, 2),
      virusInfo(10, 3, {serverFeature(1001, "com.bad.app"), serverFeature(1004, "com.evil.")}, 7),
      virusInfo(11, 7, {serverFeature(1006, "res/raw/empty|0|0"), serverFeature(1007, "su -c")}, 0),
      virusInfo(12, 2, {}, 0),
  };
}

ApkKey matchingRequest() {
  ApkKey key;
  key.packageName = "com.bad.app";
  key.text1 = "label";
  key.text3 = "installer";
  key.versionCode = 15;
  key.apkSize = 4096;
  key.number7 = 3;
  return key;
}

ScanWorld::ScanWorld() {
  // The package comes first because rule 1002 must name the digest of the very certificate made
  // for it.
  const SamplePackage package = samplePackage(true);
  check(!package.bytes.empty(), "sample package not built");
  packagePath_ = keptFile(package.bytes);
  std::vector<MalwareRecord> records;
  for (const VirusInfo& info : scanRecords(package.certMd5)) {
    MalwareRecord r;
    check(buildMalwareRecord(info, r), "scan record does not convert");
    records.push_back(r);
    ids_.insert(r.id);
  }
  const std::string file = databaseFile(records);
  scanner_ = std::make_unique<Scanner>(keptFile(asBytes(file)), ScanOptions());
  check(scanner_->initialize().ok(), "scan database does not load");
  check(scanner_->records().size() == records.size(), "rule index size");
}

const ScanWorld& ScanWorld::instance() {
  // The object is never deleted, so the Scanner stays usable until the process ends.
  static const ScanWorld* world = new ScanWorld();
  return *world;
}

void ScanWorld::checkVerdict(const ApkKey& request, const AvScanResult& result) const {
  ApkKey echoed = result.apkKey;
  // Only a request without a digest gets this allowance; a digest it did give must come back
  // unchanged.
  if (request.certMd5.empty()) echoed.certMd5.clear();
  check(echoed == request, "the verdict does not echo the request");
  // Id 0 means no match, with category and text5 empty too, so no record in scanRecords may use 0.
  check(result.virusId == 0 ? result.category == 0 && result.text5.empty()
                            : ids_.count(result.virusId) == 1,
        "the verdict names no record of the database");
}

bool writeScanSeeds(const std::filesystem::path& root, SeedWriter write) {
  // The &= does not short-circuit: after a failed write the result is false, but the remaining
  // seeds are still written.
  bool ok = true;
  const auto packet = [](const ApkKey& key) {
    UniAttribute p;
    p.put(kApkKeyKey, key);
    return p.encode();
  };
  ApkKey onPackage = matchingRequest();
  onPackage.apkPath = "package";
  ApkKey other;
  other.packageName = "org.fine.app";
  other.certMd5 = "0123456789abcdef0123456789ABCDEF";
  other.versionCode = 35;
  ok &= write(root / "packet_scan", "on-package", packet(onPackage));
  ok &= write(root / "packet_scan", "by-request", packet(matchingRequest()));
  ok &= write(root / "packet_scan", "other", packet(other));
  ok &= write(root / "packet_scan", "default", packet(ApkKey{}));
  const SamplePackage signedPackage = samplePackage(true);
  const SamplePackage plainPackage = samplePackage(false);
  ok &= !signedPackage.bytes.empty() && !plainPackage.bytes.empty();
  ok &= write(root / "scan_package", "signed", signedPackage.bytes);
  ok &= write(root / "scan_package", "unsigned", plainPackage.bytes);
  return ok;
}

}  // namespace kiln::fuzz
