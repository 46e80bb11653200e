// DatabaseLock: the exclusive lock that updates of one database file take on "<db>.lock", so that
// processes updating one database never lose each other's records.
//
// The lock file is opened with O_NOFOLLOW | O_CLOEXEC (a symbolic link planted there is refused,
// never followed to create the file it names) and is accepted only when it is a regular file owned
// by the effective user. It carries the database's own permission bits (0600 while there is no
// database), set again when it has others, so no other user may open it and hold a shared lock.
// The wait for the lock is bounded: a lock that another process holds past the wait is given up.
//
// Call order: construct, then acquire once; the lock is released when the object is destroyed.
// One thread uses one object; threads of one process may each hold their own (flock locks belong
// to the open file description, so two objects of one process exclude each other too).
#ifndef AMSCAN_DATABASE_DATABASE_LOCK_H_
#define AMSCAN_DATABASE_DATABASE_LOCK_H_

#include <chrono>
#include <string>

namespace kiln {

// Results of acquire.
inline constexpr int kLockTaken = 0;
inline constexpr int kLockRefused = -1;   // cannot be opened or created, or not a regular file
                                          // of this user (a symbolic link, a FIFO, another owner)
inline constexpr int kLockTimedOut = -2;  // still held by another after the wait, or flock failed

class DatabaseLock {
 public:
  // `databasePath`: the database the lock is for; the lock file is databasePath + ".lock".
  explicit DatabaseLock(std::string databasePath);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Opens (creating it if missing) and checks the lock file, then takes the exclusive lock,
  // waiting at most `wait`. kLockTaken, kLockRefused or kLockTimedOut; `problem()` then says why
  // in a short text.
  int acquire(std::chrono::milliseconds wait);

  const std::string& problem() const { return problem_; }

 private:
  int open();

  std::string databasePath_;
  std::string lockPath_;
  int fd_ = -1;
  std::string problem_;
};

}  // namespace kiln

#endif  // AMSCAN_DATABASE_DATABASE_LOCK_H_
