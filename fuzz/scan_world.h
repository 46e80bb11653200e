// The world the whole-scan targets scan in: a small database holding a record of every feature
// kind (and a few records that combine kinds), loaded by a Scanner, and a sample package that
// meets the package-side rules. Both sit in memory files, reached through /proc/self/fd paths.
// Built once per process at first use; afterwards read-only, like an initialised Scanner.
#ifndef AMSCAN_FUZZ_SCAN_WORLD_H_
#define AMSCAN_FUZZ_SCAN_WORLD_H_

#include "engine/scanner.h"
#include "packets/packets.h"

#include "fuzz/seed_packages.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kiln::fuzz {

class ScanWorld {
 public:
  // Aborts (a fuzz check) when the database or the package cannot be made or loaded.
  static const ScanWorld& instance();

  const Scanner& scanner() const { return *scanner_; }
  const std::string& packagePath() const { return packagePath_; }

  // Checks what every verdict must satisfy: the request echoed (certMd5 may have been filled
  // in), and a reported record that is one of the database's, or none at all.
  void checkVerdict(const ApkKey& request, const AvScanResult& result) const;

 private:
  ScanWorld();
  std::unique_ptr<Scanner> scanner_;
  std::string packagePath_;
  std::set<int32_t> ids_;
};

// The update that makes the database: one record per feature kind, then combined ones.
// `certMd5` is the certificate the CertMd5 rule names.
std::vector<VirusInfo> scanRecords(const std::string& certMd5);

// A request whose own fields meet the PackageName, ApkSize and ApkVersion rules.
ApkKey matchingRequest();

// Seeds of packet_scan (request packets) and scan_package (packages) under root/<target>/.
bool writeScanSeeds(const std::filesystem::path& root, SeedWriter write);

}  // namespace kiln::fuzz

#endif  // AMSCAN_FUZZ_SCAN_WORLD_H_
