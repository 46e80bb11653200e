// Mutex and SharedMutex: std::mutex and std::shared_mutex marked as capabilities, so that clang's
// thread-safety analysis (base/thread_annotations.h) checks the members they guard; libstdc++'s
// own types carry no such attribute. MutexLock, WriterMutexLock and ReaderMutexLock hold one for
// a scope.
//
//   mutable Mutex mutex_;
//   int count_ AMSCAN_GUARDED_BY(mutex_);
//   void add() AMSCAN_EXCLUDES(mutex_) { MutexLock lock(&mutex_); ++count_; }
//
// The mutexes are not recursive; nothing here is copyable or movable. A lock is released by the
// thread that took it. Any thread may use a mutex.
#ifndef AMSCAN_BASE_MUTEX_H_
#define AMSCAN_BASE_MUTEX_H_

#include "base/thread_annotations.h"

#include <mutex>
#include <shared_mutex>

namespace kiln {

class AMSCAN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() AMSCAN_ACQUIRE() { mutex_.lock(); }
  void unlock() AMSCAN_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Many readers at once, or one writer.
class AMSCAN_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() AMSCAN_ACQUIRE() { mutex_.lock(); }
  void unlock() AMSCAN_RELEASE() { mutex_.unlock(); }
  void lockShared() AMSCAN_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlockShared() AMSCAN_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds `*mutex` from construction to destruction. `*mutex` must outlive the lock.
class AMSCAN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) AMSCAN_ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
  ~MutexLock() AMSCAN_RELEASE() { mutex_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

// Holds `*mutex` exclusively for the scope.
class AMSCAN_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mutex) AMSCAN_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_->lock();
  }
  ~WriterMutexLock() AMSCAN_RELEASE() { mutex_->unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mutex_;
};

// Holds `*mutex` shared for the scope, beside any other readers.
class AMSCAN_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mutex) AMSCAN_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_->lockShared();
  }
  ~ReaderMutexLock() AMSCAN_RELEASE() { mutex_->unlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mutex_;
};

}  // namespace kiln

#endif  // AMSCAN_BASE_MUTEX_H_
