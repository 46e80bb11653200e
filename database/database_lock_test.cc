/*
 * Runs DatabaseLock against real files in a temporary directory and checks the lock file's
 * permission bits, the kinds of file refused at its name and the bounded wait. Each case first
 * puts the lock path into a given state, then calls acquire once on a fresh object. Results are
 * read from the return code, from the text of problem() and from the file system itself.
 */
#include "database/database_lock.h"

#include "tools/fixtures/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kiln {
namespace {

using fixtures::TempDir;
using std::chrono::milliseconds;

constexpr milliseconds kShortWait{200};

// Uses lstat, so a symbolic link would report its own bits, not its target's. A failed lookup
// gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(DatabaseLockTest, NewLockTakesTheDatabaseModeOr0600) {
  TempDir dir;
  const std::string db = dir.file("amf.db");
  {
    // The inner scope releases this lock before the second object takes the same file; two objects
    // of one process exclude each other.
    DatabaseLock lock(db);
    ASSERT_EQ(lock.acquire(kShortWait), kLockTaken);
  }
  EXPECT_EQ(modeOf(db + ".lock"), 0600u);
  // A lock left 0644 by an earlier version lets any user hold it shared: it is set back to the
  // database's mode.
  ASSERT_EQ(::chmod((db + ".lock").c_str(), 0644), 0);
  ASSERT_TRUE(fixtures::writeFile(db, "x"));
  // 0640 has no execute bits, so the lock file must end up with exactly this mode.
  ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
  DatabaseLock lock(db);
  ASSERT_EQ(lock.acquire(kShortWait), kLockTaken);
  EXPECT_EQ(modeOf(db + ".lock"), 0640u);
}

TEST(DatabaseLockTest, SymbolicLinkFifoAndForeignLocksAreRefused) {
  TempDir dir;
  const std::string db = dir.file("amf.db");
  const std::string target = dir.file("created-through-the-link");
  // The target does not exist, so an open that followed the link would create it; the access check
  // below relies on that.
  ASSERT_EQ(::symlink(target.c_str(), (db + ".lock").c_str()), 0);
  {
    DatabaseLock lock(db);
    EXPECT_EQ(lock.acquire(kShortWait), kLockRefused);
    EXPECT_NE(lock.problem().find("symbolic link"), std::string::npos) << lock.problem();
  }
  EXPECT_NE(::access(target.c_str(), F_OK), 0);  // the link was not followed

  const std::string fifoDb = dir.file("fifo.db");
  ASSERT_EQ(::mkfifo((fifoDb + ".lock").c_str(), 0600), 0);
  DatabaseLock fifo(fifoDb);
  EXPECT_EQ(fifo.acquire(kShortWait), kLockRefused);
  EXPECT_NE(fifo.problem().find("not a regular file"), std::string::npos);

  // Skipping comes last so that the link and FIFO checks run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "a lock of another user needs root to make";
  const std::string foreignDb = dir.file("foreign.db");
  ASSERT_TRUE(fixtures::writeFile(foreignDb + ".lock", ""));
  ASSERT_EQ(::chown((foreignDb + ".lock").c_str(), 1, 1), 0);
  DatabaseLock foreign(foreignDb);
  EXPECT_EQ(foreign.acquire(kShortWait), kLockRefused);
  EXPECT_NE(foreign.problem().find("owned by another user"), std::string::npos);
}

// A shared lock held by anyone (flock -s) stalled every update for ever; now the wait ends.
TEST(DatabaseLockTest, HeldLockIsGivenUpAfterTheWait) {
  TempDir dir;
  const std::string db = dir.file("amf.db");
  // This descriptor has its own open file description, so its flock conflicts with the one
  // DatabaseLock takes, even inside one process.
  const int holder = ::open((db + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // A shared lock is enough to block the exclusive one. The second pass converts the holder's own
  // lock from shared to exclusive.
  for (const int mode : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::flock(holder, mode), 0);
    DatabaseLock lock(db);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.acquire(kShortWait), kLockTimedOut);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound is exact because acquire gives up only once its deadline has passed; the
    // five seconds above it allow for a loaded machine.
    EXPECT_GE(waited, kShortWait);
    EXPECT_LT(waited, kShortWait + std::chrono::seconds(5));
    EXPECT_NE(lock.problem().find("held by another process"), std::string::npos);
  }
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  DatabaseLock lock(db);
  EXPECT_EQ(lock.acquire(kShortWait), kLockTaken);
  ::close(holder);
}

}  // namespace
}  // namespace kiln
