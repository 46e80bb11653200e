// Seeds of the package-reading targets (zip, DEX, signature blocks, whole scans), made with the
// fixture builders of tools/fixtures. Built only when those builders and the package reader are
// part of the build; otherwise the stand-in writes nothing and succeeds.
#ifndef AMSCAN_FUZZ_SEED_PACKAGES_H_
#define AMSCAN_FUZZ_SEED_PACKAGES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kiln::fuzz {

// Writes one seed file `name` into `dir` (created when missing); false on an I/O error.
using SeedWriter = bool (*)(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<uint8_t>& bytes);

// Writes the seeds of every package target under root/<target>/. false when one fails.
bool writePackageSeeds(const std::filesystem::path& root, SeedWriter write);

// A DEX image with classes com.evil.Payload, org.spy.a.Miner and com.app.Main$Inner, and the
// strings "http://c2.example/upload" and "one|two" among its own.
std::vector<uint8_t> sampleDex();

// A package as a scan meets it: manifest, classes.dex, classes2.dex, a native library, an empty
// entry and, when `signedV1`, META-INF/CERT.RSA over a fresh RSA certificate whose MD5 text
// (upper-case hex) is `certMd5`. Empty bytes when a builder fails.
struct SamplePackage {
  std::vector<uint8_t> bytes;
  std::string certMd5;
};
SamplePackage samplePackage(bool signedV1);

}  // namespace kiln::fuzz

#endif  // AMSCAN_FUZZ_SEED_PACKAGES_H_
