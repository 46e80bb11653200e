// The time one scan spends reading a legitimate package: open and index, the signing certificate,
// every DEX image extracted and parsed, the class names and constant strings listed. Measured on
// the reference packages of tools/damage (a 1 MiB and a 16 MiB classes.dex, deflated, signed v1)
// written to a file in the temporary directory, so the reads go through the page cache as a scan
// of an installed package does.
#include "apk/apk_file.h"
#include "tools/damage/damaged_packages.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/test_files.h"

#include "benchmark/benchmark.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kiln {
namespace {

// One file per size, written at first use and kept for the run.
const std::string& referenceFile(size_t dexBytes) {
  static fixtures::TempDir dir;
  static std::map<size_t, std::string> written;
  auto found = written.find(dexBytes);
  if (found != written.end()) return found->second;
  static const fixtures::TestCertificate signer =
      fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "amscan bench");
  const std::string path = dir.file("reference-" + std::to_string(dexBytes) + ".apk");
  if (!fixtures::writeBytes(path, damage::referencePackage(dexBytes, signer))) return dir.path();
  return written.emplace(dexBytes, path).first->second;
}

void BM_ReadReferencePackage(benchmark::State& state) {
  const auto dexBytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string& path = referenceFile(dexBytes);
  std::string digest;
  std::vector<std::string> names;
  std::vector<std::string> strings;
  for (auto _ : state) {
    ApkFile apk{ApkOptions{}};
    if (apk.open(path) != kApkOk || apk.certificateMd5(digest) != kApkOk ||
        apk.loadClassesDex() != kApkOk || apk.classNames(names) != kApkOk ||
        apk.stringConstants(strings) != kApkOk) {
      state.SkipWithError("the reference package does not read");
      break;
    }
    benchmark::DoNotOptimize(names.size() + strings.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(dexBytes));
}

BENCHMARK(BM_ReadReferencePackage)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiln
