// Refusing a bundle bomb: n inner names whose central records all point at one entry of 255 MiB
// of zeros. Inflating each name took 163 s at 2000 names; the refusal reads the directory and one
// local header per name, so it should take milliseconds and grow with n only (0.3 ms at 2000
// names, 16 ms at 65534, on the development machine).
#include "apk/zip_reader.h"
#include "base/unique_fd.h"
#include "cli/bundle.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include "benchmark/benchmark.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {
namespace {

void refuseBomb(benchmark::State& state) {
  const UniqueFd file(fixtures::memoryFile(
      fixtures::bundleBomb(static_cast<size_t>(state.range(0)), size_t{255} << 20, 100000)));
  if (!file.valid()) {
    state.SkipWithError("no memory file");
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  for (auto _ : state) {
    ZipReader zip;
    std::vector<InnerPackage> inner;
    std::string error;
    if (listInnerPackages(path, zip, inner, error)) state.SkipWithError("bomb not refused");
  }
}
BENCHMARK(refuseBomb)->Arg(2000)->Arg(65534)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiln
