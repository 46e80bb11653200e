// Runs a command as a child process and measures it: its exit status and its peak resident size
// as wait4 reports it. For the benchmarks that measure whole tool runs.
#ifndef AMSCAN_BENCH_CHILD_RUN_H_
#define AMSCAN_BENCH_CHILD_RUN_H_

#include <string>
#include <vector>

namespace kiln::bench {

struct ChildRun {
  int status = 0;    // as waitpid gives it; -1 when the child could not be started or waited for
  long peakKiB = 0;  // ru_maxrss of the child
};

// Megabytes of 10^6 bytes, the unit the benches give file sizes in, of a size the kernel gives in
// kibibytes (ru_maxrss, /proc): a peak against a file's size is a ratio of like units.
inline double megabytesOfKiB(long kibibytes) { return static_cast<double>(kibibytes) * 1024.0 / 1e6; }

// Runs `argv` (argv[0] a path) with standard output and standard error sent to the file
// `output` (truncated; "/dev/null" to drop them) and waits for it.
ChildRun runChild(const std::vector<std::string>& argv, const std::string& output);

}  // namespace kiln::bench

#endif  // AMSCAN_BENCH_CHILD_RUN_H_
