#include "apk/mapping_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace kiln {

namespace {

// Trivially destructible, so still readable while the thread's other objects are destroyed.
thread_local bool poolGone = false;

// The pool of one thread, which marks itself gone as the thread ends.
struct ThreadPool {
  MappingPool pool;
  ~ThreadPool() {
    pool.clear();
    poolGone = true;
  }
};

}  // namespace

MappingPool::~MappingPool() { clear(); }

MappingPool* MappingPool::local() {
  if (poolGone) return nullptr;
  thread_local ThreadPool threadPool;
  return &threadPool.pool;
}

size_t MappingPool::smallestAtLeast(uint32_t length) const {
  size_t best = kMaxKept;
  for (size_t i = 0; i < count_; ++i) {
    if (kept_[i].capacity() >= length &&
        (best == kMaxKept || kept_[i].capacity() < kept_[best].capacity())) {
      best = i;
    }
  }
  return best;
}

size_t MappingPool::smallest() const {
  size_t best = kMaxKept;
  for (size_t i = 0; i < count_; ++i) {
    if (best == kMaxKept || kept_[i].capacity() < kept_[best].capacity()) best = i;
  }
  return best;
}

void MappingPool::removeAt(size_t index, FileMapping& out) {
  bytes_ -= kept_[index].capacity();
  if (hot_[index]) hotBytes_ -= kept_[index].capacity();
  out = std::move(kept_[index]);
  --count_;
  if (index != count_) {
    kept_[index] = std::move(kept_[count_]);
    hot_[index] = hot_[count_];
  }
}

bool MappingPool::take(uint32_t length, FileMapping& out) {
  out.release();
  if (length == 0) return false;
  if (const size_t fit = smallestAtLeast(length); fit != kMaxKept) {
    removeAt(fit, out);
    return out.setLength(length);
  }
  // None is grown (mremap): a moved mapping leaves its old addresses to the next mmap, and a
  // race detector that does not follow mremap takes the old writes for a race. The kept ones
  // stay for smaller entries; give() lets larger mappings push smaller ones out.
  return mapWithRoom(length, out);
}

bool MappingPool::mapWithRoom(uint32_t length, FileMapping& out) {
  // A mapping that can be kept gets a quarter more room, so that the next entry, a little
  // larger, fits it too instead of mapping (and faulting in) another. Pages never written cost
  // nothing.
  if (length <= kMaxKeptBytes) {
    const uint64_t roomy = std::min<uint64_t>(length + length / 4, kMaxKeptBytes);
    if (roomy > length && out.mapAnonymous(static_cast<uint32_t>(roomy))) {
      return out.setLength(length);
    }
  }
  return out.mapAnonymous(length);
}

void MappingPool::give(FileMapping&& mapping) {
  FileMapping given = std::move(mapping);
  if (given.address() == nullptr || given.capacity() > kMaxKeptBytes) return;
  while (count_ == kMaxKept || bytes_ + given.capacity() > kMaxKeptBytes) {
    const size_t small = smallest();
    if (kept_[small].capacity() >= given.capacity()) return;
    FileMapping dropped;
    removeAt(small, dropped);
  }
  // Beyond the hot bytes, the kernel may take the pages back when memory runs short (a phone's app
  // keeps the library loaded between scans); until it does, they are written again without a
  // fault.
  const bool hot = hotBytes_ + given.capacity() <= kMaxHotBytes;
  if (!hot) leaveToKernel(given);
  bytes_ += given.capacity();
  if (hot) hotBytes_ += given.capacity();
  hot_[count_] = hot;
  kept_[count_++] = std::move(given);
}

void MappingPool::leaveToKernel(const FileMapping& mapping) {
  if (mapping.writableAddress() != nullptr) {
    madvise(mapping.writableAddress(), mapping.capacity(), MADV_FREE);
  }
}

void MappingPool::rest() {
  for (size_t i = 0; i < count_; ++i) {
    if (hot_[i]) leaveToKernel(kept_[i]);
    hot_[i] = false;
  }
  hotBytes_ = 0;
}

void MappingPool::clear() {
  for (size_t i = 0; i < count_; ++i) kept_[i].release();
  count_ = 0;
  bytes_ = 0;
  hotBytes_ = 0;
}

PooledMapping& PooledMapping::operator=(PooledMapping&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::move(other.mapping_);
  }
  return *this;
}

bool PooledMapping::obtain(uint32_t length) {
  release();
  MappingPool* pool = MappingPool::local();
  if (pool != nullptr) return pool->take(length, mapping_);
  return mapping_.mapAnonymous(length);
}

void PooledMapping::release() {
  if (mapping_.address() == nullptr) return;
  MappingPool* pool = MappingPool::local();
  if (pool != nullptr) {
    pool->give(std::move(mapping_));
  } else {
    mapping_.release();
  }
}

}  // namespace kiln
