// Used while the package reader or the fixture builders are not part of the build.
#include "fuzz/seed_packages.h"

namespace kiln::fuzz {

bool writePackageSeeds(const std::filesystem::path&, SeedWriter) { return true; }

}  // namespace kiln::fuzz
