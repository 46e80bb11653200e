/*
 * Forks a child that sends its output to one file and execs the command, while the parent gets
 * status and peak memory from one wait4.
 */
#include "bench/child_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kiln::bench {

ChildRun runChild(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildRun run;
  // What is still buffered would be written again by the child.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.status = -1;
    return run;
  }
  if (pid == 0) {
    // The copies dup2 makes lack O_CLOEXEC, so 1 and 2 outlive execv while fd closes.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Zeroed so that a failed wait reports a peak of 0.
  struct rusage usage {};
  if (::wait4(pid, &run.status, 0, &usage) != pid) run.status = -1;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

}  // namespace kiln::bench
