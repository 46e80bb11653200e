// Opening an archive whose central directory puts every name into one hash cluster: n records of
// one name, or n distinct names of one Java hash ("Aa" and "BB" hash alike). Linear probing
// walked the whole cluster on each insert (n^2 / 2 probes; seconds at 65535 records); the
// next-free-slot table keeps the open near-linear, so time per record should stay flat across n.
#include "apk/zip_reader.h"
#include "base/unique_fd.h"
#include "tools/fixtures/zip_builder.h"

#include "benchmark/benchmark.h"
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kiln {
namespace {

std::string collidingName(uint32_t bits) {
  std::string name;
  for (int pair = 15; pair >= 0; --pair) name += ((bits >> pair) & 1) != 0 ? "BB" : "Aa";
  return name;
}

void openCluster(benchmark::State& state, bool distinctNames) {
  const auto count = static_cast<uint32_t>(state.range(0));
  fixtures::ZipBuilder builder;
  for (uint32_t i = 0; i < count; ++i) {
    builder.addStored(distinctNames ? collidingName(i) : "a", fixtures::Bytes{});
  }
  const UniqueFd file(fixtures::memoryFile(builder.build()));
  if (!file.valid()) {
    state.SkipWithError("no memory file");
    return;
  }
  for (auto _ : state) {
    ZipReader zip;
    lseek(file.get(), 0, SEEK_SET);
    // The reader owns what it opens, so each round opens a duplicate.
    if (zip.openFd(dup(file.get())) != kZipOk) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(zip.hashSize());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_OpenOneNameCluster(benchmark::State& state) { openCluster(state, false); }
void BM_OpenCollidingNames(benchmark::State& state) { openCluster(state, true); }

BENCHMARK(BM_OpenOneNameCluster)
    ->RangeMultiplier(4)
    ->Range(1024, 65535)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCollidingNames)
    ->RangeMultiplier(4)
    ->Range(1024, 65535)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiln
