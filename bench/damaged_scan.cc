// amscan_damaged_scan_bench [COUNT] [JOBS]: the memory a scan of hostile packages costs. Writes
// COUNT (default 1000) damaged packages and the legitimate reference package (a 16 MiB
// classes.dex) with amscan_damaged_packages, then runs `amscan scan` as a child over the
// reference, over the whole damaged directory, and over each of the heavy damaged packages
// alone, and prints the peak resident size of each child as wait4 reports it, with its ratio to
// the reference's (and, for the class-table bomb, to its inflated DEX image). JOBS (default 1)
// is passed to --jobs for the directory scan; the peak of a scan grows with the packages scanned
// at once. Exits 1 when a child ends by a signal.
#include "tools/damage/damaged_packages.h"
#include "tools/fixtures/test_files.h"

#include "bench/child_run.h"
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kKiBPerMiB = 1024.0;

using kiln::bench::ChildRun;

// Runs `argv` with standard output and standard error dropped.
ChildRun runChild(const std::vector<std::string>& argv) {
  return kiln::bench::runChild(argv, "/dev/null");
}

bool signalled(const ChildRun& run) { return run.status == -1 || WIFSIGNALED(run.status); }

std::string describe(const ChildRun& run) {
  if (run.status == -1) return "not run";
  if (WIFSIGNALED(run.status)) return "killed by signal " + std::to_string(WTERMSIG(run.status));
  return "exit " + std::to_string(WEXITSTATUS(run.status));
}

std::vector<std::string> scanArgs(const std::string& db, const std::string& jobs,
                                  const std::string& target) {
  return {AMSCAN_TOOL, "scan", "--json", "--no-progress", "--jobs", jobs, "--db", db, target};
}

void printRow(const std::string& what, const ChildRun& run, long referenceKiB) {
  std::cout << std::left << std::setw(44) << what << std::right << std::fixed
            << std::setprecision(1) << std::setw(9) << static_cast<double>(run.peakKiB) / kKiBPerMiB
            << " MiB";
  if (referenceKiB > 0) {
    std::cout << std::setw(8) << std::setprecision(2)
              << static_cast<double>(run.peakKiB) / static_cast<double>(referenceKiB) << "x";
  }
  std::cout << "  (" << describe(run) << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string count = argc > 1 ? argv[1] : "1000";
  const std::string jobs = argc > 2 ? argv[2] : "1";
  const kiln::fixtures::TempDir scratch;  // removed with its contents on return
  const std::string& dir = scratch.path();
  const std::string root = AMSCAN_SOURCE_ROOT;
  const std::string db = dir + "/demo.amf";
  const ChildRun written =
      runChild({AMSCAN_DAMAGE_WRITER, dir, count, root + "/samples/demo-signer.pem"});
  const ChildRun created =
      runChild({AMSCAN_TOOL, "db", "create", db, root + "/samples/demo-rules.json"});
  if (written.status != 0 || created.status != 0) {
    std::cerr << "amscan_damaged_scan_bench: writing the packages (" << describe(written)
              << ") or the database (" << describe(created) << ") failed\n";
    return 2;
  }
  const ChildRun reference = runChild(scanArgs(db, "1", dir + "/reference/reference.apk"));
  const ChildRun damaged = runChild(scanArgs(db, jobs, dir + "/damaged"));
  std::cout << "peak resident size of amscan scan (ratio to the reference package)\n";
  printRow("reference package, 16 MiB classes.dex", reference, 0);
  printRow(count + " damaged packages, --jobs " + jobs, damaged, reference.peakKiB);
  bool crashed = signalled(reference) || signalled(damaged);
  std::vector<std::filesystem::path> heavy;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/damaged")) {
    const std::string name = entry.path().filename().string();
    if (name.find("-bomb-") != std::string::npos || name.find("-names-") != std::string::npos ||
        name.find("-multidex-") != std::string::npos) {
      heavy.push_back(entry.path());
    }
  }
  std::sort(heavy.begin(), heavy.end());
  for (const auto& path : heavy) {
    const ChildRun alone = runChild(scanArgs(db, "1", path.string()));
    printRow("  " + path.filename().string(), alone, reference.peakKiB);
    crashed = crashed || signalled(alone);
    // Its tables claim millions of classes; its peak should stay near the image it inflates.
    if (path.filename().string().find("-bomb-class-table") != std::string::npos) {
      const double imageKiB = static_cast<double>(kiln::damage::kClassTableBombDexBytes) / 1024.0;
      std::cout << "    its peak over its " << std::fixed << std::setprecision(1)
                << imageKiB / kKiBPerMiB << " MiB classes.dex image: " << std::setprecision(2)
                << static_cast<double>(alone.peakKiB) / imageKiB << "x (at most 1.20x wanted)\n";
    }
  }
  return crashed ? 1 : 0;
}
