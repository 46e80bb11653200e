#include "cli/scan_pool.h"

#include <utility>

namespace kiln {

ScanPool::ScanPool(unsigned threads, size_t maxQueue) : maxQueue_(maxQueue) {
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ScanPool::~ScanPool() { stop(); }

bool ScanPool::trySubmit(std::function<void()> job) {
  {
    MutexLock lock(&mutex_);
    if (stopping_ || queue_.size() >= maxQueue_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void ScanPool::stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

size_t ScanPool::queued() {
  MutexLock lock(&mutex_);
  return queue_.size();
}

size_t ScanPool::busy() {
  MutexLock lock(&mutex_);
  return busy_;
}

void ScanPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(&mutex_);
      while (!stopping_ && queue_.empty()) ready_.wait(mutex_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    job();
    MutexLock lock(&mutex_);
    --busy_;
  }
}

}  // namespace kiln
