/*
 * Checks handle uniqueness, refusal of bad handles, scanner lifetime across a replace, and use
 * from several threads. Each test builds its own HandleTable instead of calling process(), so keys
 * start at 1 and nothing carries over between tests. The scanners are never initialized; they are
 * compared by pointer only.
 */
#include "jni/handle_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kiln {
namespace {

std::shared_ptr<Scanner> newScanner(const char* path) {
  return std::make_shared<Scanner>(path, ScanOptions());
}

TEST(HandleTableTest, HandlesAreDistinctNonZeroAndFindTheirScanner) {
  HandleTable table;
  std::set<int32_t> seen;
  std::vector<std::shared_ptr<Scanner>> scanners;
  for (int i = 0; i < 5; ++i) {
    scanners.push_back(newScanner("db"));
    const int32_t handle = table.add(scanners.back());
    EXPECT_NE(handle, kNoHandle);
    // The second member is false when the set already held the handle, so this fails on a
    // duplicate.
    EXPECT_TRUE(seen.insert(handle).second);
    EXPECT_EQ(table.find(handle), scanners.back());
  }
  EXPECT_EQ(table.add(nullptr), kNoHandle);
}

TEST(HandleTableTest, UnknownAndRemovedHandlesAreRefused) {
  HandleTable table;
  EXPECT_EQ(table.find(kNoHandle), nullptr);
  EXPECT_EQ(table.find(12345), nullptr);
  EXPECT_EQ(table.remove(kNoHandle), nullptr);

  const auto scanner = newScanner("db");
  const int32_t handle = table.add(scanner);
  EXPECT_EQ(table.remove(handle), scanner);
  EXPECT_EQ(table.find(handle), nullptr);
  EXPECT_EQ(table.remove(handle), nullptr);
  EXPECT_FALSE(table.replace(handle, newScanner("db")));
  // A removed key is not handed out again by the next registrations.
  EXPECT_NE(table.add(newScanner("db")), handle);
}

TEST(HandleTableTest, ReplaceSwapsTheScannerAndKeepsTheOldAliveForItsHolders) {
  HandleTable table;
  std::shared_ptr<Scanner> old = newScanner("old");
  const int32_t handle = table.add(old);
  // Watches without owning, so it expires exactly when the last shared_ptr is gone.
  const std::weak_ptr<Scanner> watch = old;
  const auto fresh = newScanner("new");
  EXPECT_FALSE(table.replace(handle, nullptr));
  EXPECT_TRUE(table.replace(handle, fresh));
  EXPECT_EQ(table.find(handle), fresh);
  EXPECT_FALSE(watch.expired());  // still held here, like a scan that is running
  // The table gave up its share in replace, so this was the last one; a reference kept by the
  // table would fail the next check.
  old.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(HandleTableTest, ConcurrentUseKeepsEveryHandleConsistent) {
  HandleTable table;
  const int32_t shared = table.add(newScanner("shared"));
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Sized before the threads start, and each thread appends only to its own inner list, so the
  // test needs no lock here.
  std::vector<std::vector<int32_t>> made(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int32_t handle = table.add(newScanner("own"));
        made[t].push_back(handle);
        EXPECT_NE(table.find(shared), nullptr);
        // Even rounds remove their handle, so erasures mix with additions and lookups in the other
        // threads.
        if (i % 2 == 0) {
          EXPECT_NE(table.remove(handle), nullptr);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  // Removed handles count too: 1601 additions in all take the keys 1 to 1601, far from wrapping,
  // so none comes twice.
  EXPECT_EQ(all.size(), 8u * 200u);
  EXPECT_EQ(all.count(shared), 0u);
}

}  // namespace
}  // namespace kiln
