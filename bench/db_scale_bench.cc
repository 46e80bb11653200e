// amscan_db_scale_bench [RECORDS]: `amscan db create` of a generated rule file of RECORDS records
// (default 1000000; 10000000 is the size of the largest open feature databases) against the load
// of the database it writes, the peak memory of each against the database's size, and the scan of
// the 0.2 MB and 18 MB generated packages at RECORDS against 1000 records.
//
//   create   `amscan db create DB RULES` as a child: reading the JSON, encoding, enciphering,
//            writing; its wall time and peak resident size (wait4).
//   load     Scanner::initialize of the database in a fresh child of this program (reading,
//            deciphering, decoding and building the index), as an app or the tool opens a
//            database for scanning; its time and peak resident size.
//   scan     Scanner::scanPackage in this process, the median of several, at RECORDS and at 1000.
//
// Create and load are timed in turn (create, load, create, load, ...) and the ratio is the median
// of the pairs, since the speed of a shared machine drifts. The rule files are generated with the
// mix of bench/rule_generator.h and kept under AMSCAN_BENCH_CACHE, named by the generator's
// parameters, so a second run (or `make bench` after it) skips the generation; a 10M-record file
// is some 2 GB. Goals: create <= 2x load at 1M; scan at 10M <= 1.5x the scan at 1k.
#include "database/feature_rule.h"
#include "database/passphrase.h"
#include "database/server_feature.h"
#include "engine/scanner.h"
#include "tools/fixtures/test_files.h"

#include "bench/child_run.h"
#include "bench/rule_generator.h"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiln::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The generator's parameters; a change of any of them names another cached file.
constexpr uint32_t kSeed = 7;
constexpr size_t kChunk = 100000;     // records generated at once, each chunk with its own seed
constexpr int kGeneratorVersion = 1;  // raise when the file written below changes
constexpr int32_t kRequestVersion = 50000;
const char* const kRequestName = "com.example.bench";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

std::string cacheDirectory() {
  const char* dir = std::getenv("AMSCAN_BENCH_CACHE");
  return dir != nullptr && *dir != 0 ? dir : AMSCAN_BENCH_CACHE;
}

nlohmann::json recordJson(const VirusInfo& info) {
  nlohmann::json features = nlohmann::json::array();
  for (const VirusFeature& f : info.features) {
    features.push_back({{"kind", featureKindName(f.code - kServerCodeBit)}, {"text", f.text}});
  }
  return {{"id", info.id},       {"category", info.category}, {"priority", info.priority},
          {"name", info.name1},  {"description", info.text4}, {"label", info.text8},
          {"features", features}};
}

// The rule file of `records` generated records, written once and kept.
std::string ruleFileOf(size_t records) {
  const std::string dir = cacheDirectory();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/rules-" + std::to_string(records) + "-seed" +
                           std::to_string(kSeed) + "-chunk" + std::to_string(kChunk) + "-v" +
                           std::to_string(kGeneratorVersion) + ".json";
  if (std::filesystem::exists(path)) return path;
  std::cout << "generating " << path << " ..." << std::endl;
  const Clock::time_point start = Clock::now();
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << "{\"schema\": 2, \"dataVersion\": 1, \"records\": [\n";
    for (size_t done = 0; done < records; done += kChunk) {
      const size_t count = std::min(kChunk, records - done);
      std::vector<VirusInfo> infos =
          generateVirusInfos(count, kSeed + static_cast<uint32_t>(done / kChunk));
      for (size_t i = 0; i < infos.size(); ++i) {
        infos[i].id = static_cast<int32_t>(done + i + 1);
        out << (done + i == 0 ? "" : ",\n") << recordJson(infos[i]).dump();
      }
    }
    out << "\n]}\n";
    if (!out) {
      std::cerr << "cannot write " << partial << "\n";
      std::exit(1);
    }
  }
  std::filesystem::rename(partial, path);
  std::cout << "  " << std::filesystem::file_size(path) / 1000000 << " MB in "
            << secondsSince(start) << " s" << std::endl;
  return path;
}

struct Timed {
  double seconds = -1;
  double peakMB = 0;
};

Timed create(const std::string& rules, const std::string& db, const std::string& log) {
  std::filesystem::remove(db);
  const Clock::time_point start = Clock::now();
  const ChildRun run = runChild({AMSCAN_TOOL, "db", "create", db, rules}, log);
  Timed t;
  t.seconds = run.status == 0 ? secondsSince(start) : -1;
  t.peakMB = megabytesOfKiB(run.peakKiB);
  if (t.seconds < 0) std::cerr << "db create failed; see " << log << "\n";
  return t;
}

// The load in a child of this program, which prints the seconds initialize took.
Timed load(const std::string& self, const std::string& db, const std::string& log) {
  const ChildRun run = runChild({self, "--load=" + db}, log);
  Timed t;
  std::ifstream in(log);
  if (run.status != 0 || !(in >> t.seconds)) t.seconds = -1;
  t.peakMB = megabytesOfKiB(run.peakKiB);
  return t;
}

int loadChild(const std::string& db) {
  const Clock::time_point start = Clock::now();
  auto scanner = std::make_unique<Scanner>(db, ScanOptions());
  if (!scanner->initialize().ok()) return 1;
  std::printf("%.6f\n", secondsSince(start));
  std::fflush(stdout);
  _exit(0);  // the index is not freed: the process ends
}

double scanSeconds(const Scanner& scanner, const std::string& package) {
  ApkKey request;
  request.packageName = kRequestName;
  request.versionCode = kRequestVersion;
  request.apkPath = package;
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    AvScanResult result;
    const Clock::time_point start = Clock::now();
    scanner.scanPackage(request, result);
    times.push_back(secondsSince(start));
  }
  return median(times);
}

struct Figures {
  std::vector<double> ratios;  // create / load, per pair
  Timed create;                // the last pair's
  Timed load;
  double databaseMB = 0;
};

Figures createAndLoad(const std::string& self, size_t records, int pairs,
                      const fixtures::TempDir& dir) {
  const std::string rules = ruleFileOf(records);
  const std::string db = dir.file("db-" + std::to_string(records) + ".amf");
  Figures f;
  for (int i = 0; i < pairs; ++i) {
    f.create = create(rules, db, dir.file("create.log"));
    f.load = load(self, db, dir.file("load.log"));
    if (f.create.seconds < 0 || f.load.seconds <= 0) std::exit(1);
    f.ratios.push_back(f.create.seconds / f.load.seconds);
  }
  f.databaseMB = static_cast<double>(std::filesystem::file_size(db)) / 1e6;
  std::printf("%zu records: rule file %.0f MB, database %.1f MB\n", records,
              static_cast<double>(std::filesystem::file_size(rules)) / 1e6, f.databaseMB);
  std::printf("  db create %8.2f s   peak %8.1f MB (%.2fx the database)\n", f.create.seconds,
              f.create.peakMB, f.create.peakMB / f.databaseMB);
  std::printf("  load      %8.2f s   peak %8.1f MB (%.2fx the database)\n", f.load.seconds,
              f.load.peakMB, f.load.peakMB / f.databaseMB);
  // At a few records both are the start of a process; the goal is for real databases.
  std::printf("  db create / load  %.2fx (median of %d pairs, %.2f-%.2fx; goal %s)\n",
              median(f.ratios), pairs, *std::min_element(f.ratios.begin(), f.ratios.end()),
              *std::max_element(f.ratios.begin(), f.ratios.end()),
              records >= 1000000 ? "<= 2x" : "none at this size");
  std::fflush(stdout);
  return f;
}

int run(const std::string& self, size_t records) {
  fixtures::TempDir dir;
  createAndLoad(self, 1000, 3, dir);
  createAndLoad(self, records, records >= 5000000 ? 1 : 3, dir);
  // The scans, after every child has run: a fork of a process holding a large index would copy
  // its page tables.
  const std::string small = dir.file("package-0.2MB.apk");
  const std::string large = dir.file("package-18MB.apk");
  if (!generatePackage(small, 200 * 1000, 11) || !generatePackage(large, 18 * 1000 * 1000, 11)) {
    return 1;
  }
  Scanner few(dir.file("db-1000.amf"), ScanOptions());
  Scanner many(dir.file("db-" + std::to_string(records) + ".amf"), ScanOptions());
  if (!few.initialize().ok() || !many.initialize().ok()) return 1;
  for (const auto& [label, package] : {std::pair{"0.2MB", small}, std::pair{"18MB", large}}) {
    std::vector<double> ratios;
    double atMany = 0, atFew = 0;
    for (int i = 0; i < 5; ++i) {
      atMany = scanSeconds(many, package);
      atFew = scanSeconds(few, package);
      ratios.push_back(atMany / atFew);
    }
    std::printf(
        "  scan %-5s at %zu / 1000 records  %.2fx (%.3f ms / %.3f ms; goal <= 1.5x at 10M)\n",
        label, records, median(ratios), atMany * 1e3, atFew * 1e3);
  }
  return 0;
}

}  // namespace
}  // namespace kiln::bench

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--load=", 7) == 0)
    return kiln::bench::loadChild(argv[1] + 7);
  size_t records = 1000000;
  if (argc == 2) records = std::strtoull(argv[1], nullptr, 10);
  if (records < 1000) {
    std::cerr << "usage: amscan_db_scale_bench [RECORDS]  (1000 or more; default 1000000)\n";
    return 2;
  }
  return kiln::bench::run(std::filesystem::read_symlink("/proc/self/exe").string(), records);
}
