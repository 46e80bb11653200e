// amscan_rule_file_bomb_bench [BARS]: the memory and the output a hostile rule file costs. Writes
// a rule file whose one feature text is BARS (default 20 million) '|', and one of 99999 '|' (just
// within the limit of pieces: 99999 warnings of one kind), then runs `amscan db create`,
// `db update` and `rules test` on them as children and prints the peak resident size of each as
// wait4 reports it and the lines it wrote. The first file should be refused with under 64 MiB
// and under 100 lines. Exits 1 when a child ends by a signal.
#include "tools/fixtures/test_files.h"

#include "bench/child_run.h"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct ChildRun : kiln::bench::ChildRun {
  size_t lines = 0;  // of its standard output and standard error together
};

// Runs `argv` with standard output and standard error sent to `output`, and counts their lines.
ChildRun runChild(const std::vector<std::string>& argv, const std::string& output) {
  ChildRun run;
  static_cast<kiln::bench::ChildRun&>(run) = kiln::bench::runChild(argv, output);
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) ++run.lines;
  return run;
}

void writeRuleFile(const std::string& path, size_t bars) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"dataVersion": 1, "records": [{"id": 5, "features": [{"kind": "PackageName", )"
      << R"("text": ")" << std::string(bars, '|') << R"("}]}]})";
}

void printRow(const std::string& what, const ChildRun& run) {
  std::cout << std::left << std::setw(48) << what << std::right << std::fixed
            << std::setprecision(1) << std::setw(8) << kiln::bench::megabytesOfKiB(run.peakKiB)
            << " MiB" << std::setw(9) << run.lines << "  (";
  if (run.status == -1) {
    std::cout << "not run)\n";
  } else if (WIFSIGNALED(run.status)) {
    std::cout << "killed by signal " << WTERMSIG(run.status) << ")\n";
  } else {
    std::cout << "exit " << WEXITSTATUS(run.status) << ")\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bars = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
  const kiln::fixtures::TempDir scratch;  // removed with its contents on return
  const std::string dir = scratch.path();
  const std::string log = dir + "/output";
  const std::string demo = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json";
  writeRuleFile(dir + "/bomb.json", bars);
  writeRuleFile(dir + "/within.json", 99999);
  if (runChild({AMSCAN_TOOL, "db", "create", dir + "/demo.amf", demo}, log).status != 0 ||
      ::mkdir((dir + "/no-packages").c_str(), 0700) != 0) {
    std::cerr << "amscan_rule_file_bomb_bench: the demo database cannot be created\n";
    return 2;
  }
  std::cout << "peak resident size and lines of output of amscan over a feature text of " << bars
            << " '|'\n";
  bool crashed = false;
  for (const std::string name : {"bomb.json", "within.json"}) {
    const std::string rules = dir + "/" + name;
    const std::vector<std::vector<std::string>> commands = {
        {AMSCAN_TOOL, "db", "create", dir + "/new-" + name + ".amf", rules},
        {AMSCAN_TOOL, "db", "update", dir + "/demo.amf", rules},
        {AMSCAN_TOOL, "rules", "test", rules, dir + "/no-packages"}};
    for (const auto& command : commands) {
      const ChildRun run = runChild(command, log);
      printRow(name + ": " + command[1] + " " + command[2], run);
      crashed = crashed || run.status == -1 || WIFSIGNALED(run.status);
    }
  }
  return crashed ? 1 : 0;
}
