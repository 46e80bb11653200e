/*
 * Hands out int keys for shared scanners and resolves them again through one map under one
 * reader-writer lock. Adding moves a cursor forward past keys in use, lookups copy the pointer
 * under the shared lock, and replacing or removing moves the old pointer out of the map, so that
 * no scanner is destroyed while the lock is held.
 */
#include "jni/handle_table.h"

#include <limits>
#include <utility>

namespace kiln {

int32_t HandleTable::add(std::shared_ptr<Scanner> scanner) {
  if (scanner == nullptr) return kNoHandle;
  const WriterMutexLock lock(&mutex_);
  constexpr size_t kKeys = std::numeric_limits<int32_t>::max();
  // Keys run from 1 to INT32_MAX, so with fewer entries than that one is free and the loop below
  // must end.
  if (scanners_.size() >= kKeys) return kNoHandle;
  while (scanners_.count(next_) != 0) {
    next_ = next_ == std::numeric_limits<int32_t>::max() ? 1 : next_ + 1;
  }
  const int32_t handle = next_;
  // Steps past the key just given, so a removed handle is not reused at once; after 2147483647
  // comes 1.
  next_ = next_ == std::numeric_limits<int32_t>::max() ? 1 : next_ + 1;
  scanners_.emplace(handle, std::move(scanner));
  return handle;
}

std::shared_ptr<Scanner> HandleTable::find(int32_t handle) const {
  const ReaderMutexLock lock(&mutex_);
  const auto it = scanners_.find(handle);
  return it == scanners_.end() ? nullptr : it->second;
}

bool HandleTable::replace(int32_t handle, std::shared_ptr<Scanner> scanner) {
  if (scanner == nullptr) return false;
  std::shared_ptr<Scanner> old;
  {
    const WriterMutexLock lock(&mutex_);
    const auto it = scanners_.find(handle);
    if (it == scanners_.end()) return false;
    old = std::exchange(it->second, std::move(scanner));
  }
  return true;  // `old` is released here, outside the lock
}

std::shared_ptr<Scanner> HandleTable::remove(int32_t handle) {
  const WriterMutexLock lock(&mutex_);
  const auto it = scanners_.find(handle);
  if (it == scanners_.end()) return nullptr;
  std::shared_ptr<Scanner> scanner = std::move(it->second);
  scanners_.erase(it);
  return scanner;
}

HandleTable& HandleTable::process() {
  // Never destroyed: a JVM may still call in while the library's static destructors run.
  static HandleTable* const table =  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
      new HandleTable;
  return *table;
}

}  // namespace kiln
