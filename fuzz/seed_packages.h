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

}  // namespace kiln::fuzz

#endif  // AMSCAN_FUZZ_SEED_PACKAGES_H_
