// The scan of one package against databases of PackageSha256 records: 1 record, and 1M records
// one of which lists the package's digest. The digests are one hash lookup per scan, so
// Digests/1000000 over Digests/1 stays near 1 (the file's hash is the same work in both).
#include "apk/apk_file.h"
#include "database/feature_rule.h"
#include "engine/scanner.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include "benchmark/benchmark.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace kiln {
namespace {

struct DigestSetup {
  fixtures::TempDir dir;
  std::string package;
  std::unique_ptr<Scanner> scanner;
};

MalwareRecord digestRecord(int32_t id, std::string digest) {
  MalwareRecord record;
  record.id = id;
  record.category = 3;
  FeatureHeader header;
  header.type = PackageSha256::kType;
  if (encodeFeatureRule(PackageSha256{{std::move(digest)}}, header.blob) != kDbOk) std::abort();
  record.features.push_back(std::move(header));
  return record;
}

// Made once per count: the package, its digest among `count` others' in a database in memory.
DigestSetup& setupFor(int64_t count) {
  static std::map<int64_t, std::unique_ptr<DigestSetup>> made;
  std::unique_ptr<DigestSetup>& setup = made[count];
  if (setup != nullptr) return *setup;
  setup = std::make_unique<DigestSetup>();
  setup->package = setup->dir.file("p.apk");
  testing::PackageContents contents;
  contents.classes = {"com.a.Main"};
  if (testing::writePackage(setup->package, contents) == "error") std::abort();
  ApkFile apk{ApkOptions{}};
  std::string digest;
  if (apk.open(setup->package) != kApkOk || apk.packageSha256(digest) != kApkOk) std::abort();
  AmfDatabase db;
  char other[65];
  for (int64_t i = 1; i < count; ++i) {
    std::snprintf(other, sizeof other, "%064llx", static_cast<unsigned long long>(i));
    db.records.push_back(digestRecord(static_cast<int32_t>(i), other));
  }
  db.records.push_back(digestRecord(static_cast<int32_t>(count), digest));
  setup->scanner = std::make_unique<Scanner>("", ScanOptions{});
  setup->scanner->useDatabase(std::move(db));
  return *setup;
}

void BM_Digests(benchmark::State& state) {
  DigestSetup& setup = setupFor(state.range(0));
  ApkKey request;
  request.apkPath = setup.package;
  for (auto _ : state) {
    AvScanResult result;
    (void)setup.scanner->scanPackage(request, result);
    if (result.virusId != static_cast<int32_t>(state.range(0))) state.SkipWithError("no match");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Digests)->Name("Digests")->Arg(1)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiln
