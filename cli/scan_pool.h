// ScanPool: at most `threads` scans at once for `amscan serve`, with a queue of bounded length for
// the scans that wait. A scan is run either on the thread that asks for it (run(), the path of one
// package: no hand-off to another thread, so no wake-up on the way) or by one of the pool's own
// threads (trySubmit(), for several packages of one request at once); both kinds share the same
// `threads` places. A full queue refuses a scan at once instead of making its sender wait, so a
// burst of clients gets an answer rather than a growing backlog.
//
// Threads: any thread may run, submit and read the counts; stop() and the destructor are called
// by the owner once, when no thread runs or submits any more.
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
  // jobs wait for a place.
  ScanPool(unsigned threads, size_t maxQueue);
  ~ScanPool();  // stop()
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;
  ScanPool(ScanPool&&) = delete;
  ScanPool& operator=(ScanPool&&) = delete;

  // Runs `job` on the calling thread once a place is free (at once when one is and nothing
  // waits), and returns when it has run; false, without running it, when maxQueue jobs wait
  // already or after stop().
  bool run(const std::function<void()>& job) AMSCAN_EXCLUDES(mutex_);
  // Queues `job` for a pool thread; false, with `job` dropped, when maxQueue jobs wait already or
  // after stop().
  bool trySubmit(std::function<void()> job) AMSCAN_EXCLUDES(mutex_);
  // Runs the jobs queued, then ends the threads. Later calls do nothing.
  void stop() AMSCAN_EXCLUDES(mutex_);

  size_t threads() const { return workers_.size(); }
  size_t queued() AMSCAN_EXCLUDES(mutex_);  // jobs waiting for a place, of either kind
  size_t busy() AMSCAN_EXCLUDES(mutex_);    // places taken by a running job

 private:
  void work() AMSCAN_EXCLUDES(mutex_);
  void release() AMSCAN_EXCLUDES(mutex_);
  size_t waitingLocked() const AMSCAN_REQUIRES(mutex_) { return queue_.size() + waitingHere_; }

  const size_t places_;
  const size_t maxQueue_;
  Mutex mutex_;
  std::condition_variable_any queueReady_;  // a queued job and a free place, or stopping
  std::condition_variable_any placeFree_;   // for the callers of run() that wait
  std::deque<std::function<void()>> queue_ AMSCAN_GUARDED_BY(mutex_);
  size_t waitingHere_ AMSCAN_GUARDED_BY(mutex_) = 0;  // callers of run() waiting for a place
  size_t busy_ AMSCAN_GUARDED_BY(mutex_) = 0;
  bool stopping_ AMSCAN_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_POOL_H_
