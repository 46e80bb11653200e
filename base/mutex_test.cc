/*
 * Runs four threads against the locks and checks that no update is lost or seen half done. One
 * test has every thread increment a plain counter under a mutex; the other sets writers against
 * readers of a pair of numbers that must stay equal. Totals are compared after the threads are
 * joined.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kiln {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20000;

// A total and its copy, changed together: a reader that ever sees them differ saw a writer's
// half-done change.
class Pair {
 public:
  void add() AMSCAN_EXCLUDES(mutex_) {
    WriterMutexLock lock(&mutex_);
    ++first_;
    ++second_;
  }
  // One shared lock covers both reads; with a lock for each, a writer could come in between them.
  bool consistent() const AMSCAN_EXCLUDES(mutex_) {
    ReaderMutexLock lock(&mutex_);
    return first_ == second_;
  }
  int total() const AMSCAN_EXCLUDES(mutex_) {
    ReaderMutexLock lock(&mutex_);
    return first_;
  }

 private:
  mutable SharedMutex mutex_;
  int first_ AMSCAN_GUARDED_BY(mutex_) = 0;
  int second_ AMSCAN_GUARDED_BY(mutex_) = 0;
};

TEST(MutexTest, MutexLockMakesIncrementsExclusive) {
  Mutex mutex;
  int count = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexLock lock(&mutex);
        ++count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  MutexLock lock(&mutex);
  EXPECT_EQ(count, kThreads * kRounds);
}

TEST(MutexTest, ReadersNeverSeeAHalfDoneWrite) {
  Pair pair;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  int inconsistent = 0;
  Mutex seen;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing its own while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          pair.add();
        } else if (!pair.consistent()) {
          // Two reader threads may count here at once, and the pair's own lock is already
          // released.
          MutexLock lock(&seen);
          ++inconsistent;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Threads 0 and 2 write, so the total is 2 * 20000 = 40000.
  EXPECT_EQ(pair.total(), kThreads / 2 * kRounds);
  EXPECT_EQ(inconsistent, 0);
}

}  // namespace
}  // namespace kiln
