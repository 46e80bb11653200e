/*
 * Limits running jobs with one counter, busy_, which callers of run() and the pool's threads both
 * raise under mutex_ before a job and lower through release() after it. Jobs run with the mutex
 * unlocked, so others can queue or finish meanwhile.
 */
#include "cli/scan_pool.h"

#include <utility>

namespace kiln {

ScanPool::ScanPool(unsigned threads, size_t maxQueue) : places_(threads), maxQueue_(maxQueue) {
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ScanPool::~ScanPool() { stop(); }

bool ScanPool::run(const std::function<void()>& job) {
  {
    MutexLock lock(&mutex_);
    if (stopping_) return false;
    // A caller that finds a free place and nobody before it takes the place itself.
    if (busy_ >= places_ || waitingLocked() > 0) {
      if (waitingLocked() >= maxQueue_) return false;
      ++waitingHere_;
      while (busy_ >= places_) placeFree_.wait(mutex_);
      --waitingHere_;
    }
    ++busy_;
  }
  job();
  release();
  return true;
}

bool ScanPool::trySubmit(std::function<void()> job) {
  {
    MutexLock lock(&mutex_);
    // A submitted job counts as waiting until a worker takes it, even with a place free; a
    // maxQueue of 0 therefore refuses here, while run() can still take a free place.
    if (stopping_ || waitingLocked() >= maxQueue_) return false;
    queue_.push_back(std::move(job));
  }
  queueReady_.notify_one();
  return true;
}

void ScanPool::stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

size_t ScanPool::queued() {
  MutexLock lock(&mutex_);
  return waitingLocked();
}

size_t ScanPool::busy() {
  MutexLock lock(&mutex_);
  return busy_;
}

// A place freed goes to whichever waiter takes it first, a caller of run() or a pool thread.
void ScanPool::release() {
  bool callers = false;
  bool jobs = false;
  {
    MutexLock lock(&mutex_);
    --busy_;
    callers = waitingHere_ > 0;
    jobs = !queue_.empty();
  }
  // Both kinds of waiter are woken; the one that comes second finds busy_ at the limit and waits
  // again.
  if (callers) placeFree_.notify_one();
  if (jobs) queueReady_.notify_one();
}

void ScanPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(&mutex_);
      while (!(stopping_ && queue_.empty()) && (queue_.empty() || busy_ >= places_)) {
        queueReady_.wait(mutex_);
      }
      // The wait ends with an empty queue only when stopping, so queued jobs are drained first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    job();
    release();
  }
}

}  // namespace kiln
