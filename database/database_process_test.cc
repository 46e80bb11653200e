// Several processes on one database file: a writer killed at random points, and two writers at
// once. Both run real processes (fork), hence the CTest label "process".
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace kiln {
namespace {

using fixtures::TempDir;

constexpr int32_t kKeptRecords = 10;

// Update n adds record n and drops record n - kKeptRecords; its dataVersion is n.
int applyNumberedUpdate(const std::string& path, int32_t n) {
  VirusInfo add;
  add.action = kActionAddOrReplace;
  add.id = n;
  add.name1 = "record " + std::to_string(n);
  add.features = {{17385, "com.example.n" + std::to_string(n)}};
  VirusInfo drop;
  drop.action = kActionDelete;
  drop.id = n - kKeptRecords;
  VirusServerInfo server;
  server.dataVersion = n;
  return updateDatabaseFile(path, server, {add, drop}, defaultPassphrase());
}

std::vector<int32_t> idsOf(const std::vector<MalwareRecord>& records) {
  std::vector<int32_t> ids;
  for (const MalwareRecord& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<int32_t> expectedIdsAfter(int32_t n) {
  std::vector<int32_t> ids;
  for (int32_t id = std::max(0, n - kKeptRecords + 1); id <= n; ++id) ids.push_back(id);
  return ids;
}

// Child: applies updates from `first` on and reports each completed one on `fd`.
[[noreturn]] void runUpdates(const std::string& path, int32_t first, int fd) {
  for (int32_t n = first;; ++n) {
    if (applyNumberedUpdate(path, n) != kDbOk) ::_exit(1);
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(2);
  }
}

bool readReport(int fd, int32_t& n) {
  while (true) {
    ssize_t got = ::read(fd, &n, sizeof n);
    if (got < 0 && errno == EINTR) continue;
    return got == sizeof n;
  }
}

TEST(DatabaseProcessTest, KilledWriterAlwaysLeavesTheLastCompletedUpdate) {
  TempDir dir;
  std::string path = dir.file("amf.db");
  ASSERT_EQ(applyNumberedUpdate(path, 0), kDbOk);
  int32_t lastCompleted = 0;
  std::random_device seedSource;
  unsigned seed = seedSource();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 4000);

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runUpdates(path, lastCompleted + 1, fds[1]);
    }
    ::close(fds[1]);
    int32_t reported = 0;
    // Let at least one update land, then kill somewhere in a later one.
    if (readReport(fds[0], reported)) lastCompleted = reported;
    ::usleep(static_cast<useconds_t>(delayMicros(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own, status " << status;
    while (readReport(fds[0], reported)) lastCompleted = reported;
    ::close(fds[0]);

    AmfDatabase db;
    db.path = path;
    ASSERT_TRUE(loadDatabase(db, defaultPassphrase()).ok());
    int32_t dataVersion = -1;
    int32_t formatVersion = -1;
    ASSERT_EQ(readAmfHeader(path, dataVersion, formatVersion), kDbOk);
    // The kill may fall between the rename of an update and its report.
    ASSERT_TRUE(dataVersion == lastCompleted || dataVersion == lastCompleted + 1)
        << "dataVersion " << dataVersion << ", last reported " << lastCompleted;
    EXPECT_EQ(idsOf(db.records), expectedIdsAfter(dataVersion));
    lastCompleted = dataVersion;
  }
  // The next update clears what the killed saves left behind.
  ASSERT_EQ(applyNumberedUpdate(path, lastCompleted + 1), kDbOk);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"amf.db", "amf.db.lock"}));
}

TEST(DatabaseProcessTest, TwoWritersAtOnceKeepEachOthersRecords) {
  TempDir dir;
  std::string path = dir.file("amf.db");
  constexpr int32_t kUpdates = 200;
  const int32_t firstIds[] = {1, 1001};
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = ::fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      for (int32_t i = 0; i < kUpdates; ++i) {
        VirusInfo add;
        add.action = kActionAddOrReplace;
        add.id = firstIds[w] + i;
        VirusServerInfo server;
        server.dataVersion = add.id;
        if (updateDatabaseFile(path, server, {add}, defaultPassphrase()) != kDbOk) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  AmfDatabase db;
  db.path = path;
  ASSERT_TRUE(loadDatabase(db, defaultPassphrase()).ok());
  std::vector<int32_t> expected;
  for (int32_t first : firstIds) {
    for (int32_t i = 0; i < kUpdates; ++i) expected.push_back(first + i);
  }
  EXPECT_EQ(idsOf(db.records), expected);
}

}  // namespace
}  // namespace kiln
