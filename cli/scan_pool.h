// ScanPool: a fixed set of threads that run jobs from a queue of bounded length, for the scans of
// `amscan serve`. A full queue refuses a job at once instead of making its sender wait, so a burst
// of clients gets an answer rather than a growing backlog.
//
// Threads: any thread may submit and read the counts; stop() and the destructor are called by the
// owner once, when no thread submits any more.
#ifndef AMSCAN_CLI_SCAN_POOL_H_
#define AMSCAN_CLI_SCAN_POOL_H_

#include "base/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace kiln {

class ScanPool {
 public:
  // Starts `threads` threads (at least one is needed for any job to run); at most `maxQueue`
  // jobs wait for one.
  ScanPool(unsigned threads, size_t maxQueue);
  ~ScanPool();  // stop()
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;
  ScanPool(ScanPool&&) = delete;
  ScanPool& operator=(ScanPool&&) = delete;

  // Queues `job`; false, with `job` dropped, when maxQueue jobs wait already or after stop().
  bool trySubmit(std::function<void()> job) AMSCAN_EXCLUDES(mutex_);
  // Runs the jobs queued, then ends the threads. Later calls do nothing.
  void stop() AMSCAN_EXCLUDES(mutex_);

  size_t threads() const { return workers_.size(); }
  size_t queued() AMSCAN_EXCLUDES(mutex_);
  size_t busy() AMSCAN_EXCLUDES(mutex_);  // threads running a job

 private:
  void work() AMSCAN_EXCLUDES(mutex_);

  const size_t maxQueue_;
  Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_ AMSCAN_GUARDED_BY(mutex_);
  size_t busy_ AMSCAN_GUARDED_BY(mutex_) = 0;
  bool stopping_ AMSCAN_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_POOL_H_
