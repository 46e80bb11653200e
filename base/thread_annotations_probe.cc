// Compiled, not linked, by the clang build's tests: with AMSCAN_PROBE_UNGUARDED it reads a guarded
// member without its mutex, which -Wthread-safety must refuse; without, it must compile clean.
#include "base/mutex.h"

namespace kiln {

class Counter {
 public:
  void add() AMSCAN_EXCLUDES(mutex_) {
    const MutexLock lock(&mutex_);
    ++count_;
  }
#if defined(AMSCAN_PROBE_UNGUARDED)
  int count() const { return count_; }
#else
  int count() const AMSCAN_EXCLUDES(mutex_) {
    const MutexLock lock(&mutex_);
    return count_;
  }
#endif

 private:
  mutable Mutex mutex_;
  int count_ AMSCAN_GUARDED_BY(mutex_) = 0;
};

int probe() {
  Counter counter;
  counter.add();
  return counter.count();
}

}  // namespace kiln
