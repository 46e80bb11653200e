#include "fuzz/scan_world.h"

#include "codec/uni_attribute.h"
#include "crypto/block_cipher.h"
#include "database/amf_database.h"
#include "database/malware_update.h"
#include "database/passphrase.h"

#include "fuzz/fuzz_support.h"

#include <cstring>

namespace kiln::fuzz {
namespace {

VirusFeature feature(int32_t type, std::string text) {
  VirusFeature f;
  f.code = static_cast<int16_t>(type + 0x4000);
  f.text = std::move(text);
  return f;
}

VirusInfo record(int32_t id, int32_t category, int32_t priority,
                 std::vector<VirusFeature> features) {
  VirusInfo v;
  v.id = id;
  v.name1 = "name-" + std::to_string(id);
  v.text4 = "desc-" + std::to_string(id);
  v.text8 = "kind-" + std::to_string(id);
  v.text13 = "note-" + std::to_string(id);
  v.number7 = id * 10;
  v.category = category;
  v.priority = priority;
  v.action = kActionAddOrReplace;
  v.features = std::move(features);
  return v;
}

// The database file bytes: the 28-byte header and the enciphered body.
std::string databaseFile(const std::vector<MalwareRecord>& records) {
  std::string body;
  check(encodeDatabaseBody(records, body) == kDbOk, "scan database does not encode");
  const std::string cipher = encipherString(body, databasePassphrase());
  check(!cipher.empty(), "scan database does not encipher");
  std::string file(28, '\0');
  std::memcpy(file.data(), "amf", 3);
  file[4] = 3;
  return file + cipher;
}

// A memory file kept open for the process; its path.
std::string keptFile(std::span<const uint8_t> bytes) {
  const int fd = memoryFile(bytes, false);
  check(fd >= 0, "no memory file");
  return descriptorPath(fd);
}

}  // namespace

std::vector<VirusInfo> scanRecords(const std::string& certMd5) {
  return {
      record(1, 1, 0, {feature(1001, "com.bad.app|com.worse.app")}),
      record(2, 2, 0, {feature(1002, certMd5)}),
      record(3, 7, 0, {feature(1003, "4096|8192")}),
      record(4, 3, 5, {feature(1004, "com.evil.|org.spy.")}),
      record(5, 3, 9, {feature(1005, "Payload|.Miner")}),
      record(6, 2, 0, {feature(1006, "lib/x86/libhide.so|*|*")}),
      record(7, 3, 1, {feature(1007, "http://c2.example/upload|one\\|two")}),
      record(8, 1, 0, {feature(1008, "10-20|30-40")}),
      record(9, 3, 2, {feature(1009, "2|Payload|Miner|Loader")}),
      record(10, 3, 7, {feature(1001, "com.bad.app"), feature(1004, "com.evil.")}),
      record(11, 7, 0, {feature(1006, "res/raw/empty|0|0"), feature(1007, "su -c")}),
      record(12, 2, 0, {}),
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
  scanner_ = std::make_unique<Scanner>(
      keptFile({reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
  check(scanner_->initialize() == kDbOk, "scan database does not load");
  check(scanner_->recordRules().size() == records.size(), "rule index size");
}

const ScanWorld& ScanWorld::instance() {
  static const ScanWorld* world = new ScanWorld();
  return *world;
}

void ScanWorld::checkVerdict(const ApkKey& request, const AvScanResult& result) const {
  ApkKey echoed = result.apkKey;
  if (request.certMd5.empty()) echoed.certMd5.clear();
  check(echoed == request, "the verdict does not echo the request");
  check(result.virusId == 0 ? result.category == 0 && result.text5.empty()
                            : ids_.count(result.virusId) == 1,
        "the verdict names no record of the database");
}

bool writeScanSeeds(const std::filesystem::path& root, SeedWriter write) {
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
