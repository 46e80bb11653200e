#include "database/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace kiln {
namespace {

constexpr mode_t kNewLockMode = 0600;
constexpr mode_t kPermissionBits = 0777;
// Polling starts fast, for the usual lock held by a short update, and slows down.
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kLongestPoll{50};

// The permission bits the lock file must have: the database's own, without execute bits.
mode_t wantedMode(const std::string& databasePath) {
  struct stat info {};
  if (::stat(databasePath.c_str(), &info) != 0) return kNewLockMode;
  return info.st_mode & kPermissionBits & ~static_cast<mode_t>(0111);
}

}  // namespace

DatabaseLock::DatabaseLock(std::string databasePath)
    : databasePath_(std::move(databasePath)), lockPath_(databasePath_ + ".lock") {}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

int DatabaseLock::open() {
  const mode_t mode = wantedMode(databasePath_);
  // O_NONBLOCK: a FIFO planted at the name must not block the open; a regular file ignores it.
  fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd_ < 0) {
    problem_ = lockPath_ + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return kLockRefused;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem_ = lockPath_ + ": not a regular file";
    return kLockRefused;
  }
  if (info.st_uid != ::geteuid()) {
    problem_ = lockPath_ + ": owned by another user";
    return kLockRefused;
  }
  // A lock file others may open lets them hold a shared lock and stall every update.
  if ((info.st_mode & kPermissionBits) != mode && ::fchmod(fd_, mode) != 0) {
    problem_ = lockPath_ + ": " + std::strerror(errno);
    return kLockRefused;
  }
  return kLockTaken;
}

int DatabaseLock::acquire(std::chrono::milliseconds wait) {
  if (const int opened = open(); opened != kLockTaken) return opened;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds poll = kFirstPoll;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return kLockTaken;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem_ = lockPath_ + ": " + std::strerror(errno);
      return kLockTimedOut;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    using Duration = std::chrono::steady_clock::duration;
    std::this_thread::sleep_for(std::min<Duration>(poll, deadline - now));
    poll = std::min(poll * 2, kLongestPoll);
  }
  problem_ =
      lockPath_ + ": held by another process for more than " + std::to_string(wait.count()) + " ms";
  return kLockTimedOut;
}

}  // namespace kiln
