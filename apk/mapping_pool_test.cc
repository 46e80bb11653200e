#include "apk/mapping_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace kiln {
namespace {

constexpr uint32_t kPage = 4096;

FileMapping fresh(uint32_t length) {
  FileMapping m;
  EXPECT_TRUE(m.mapAnonymous(length));
  return m;
}

TEST(FileMappingTest, SetLengthStaysWithinTheCapacity) {
  FileMapping m = fresh(16 * kPage);
  EXPECT_TRUE(m.setLength(kPage));
  EXPECT_EQ(m.capacity(), 16 * kPage);
  EXPECT_EQ(m.bytes().size(), kPage);
  EXPECT_TRUE(m.setLength(16 * kPage));
  EXPECT_FALSE(m.setLength(16 * kPage + 1));
  EXPECT_FALSE(m.setLength(0));
  EXPECT_EQ(m.bytes().size(), 16 * kPage);
}

TEST(MappingPoolTest, TakesTheSmallestKeptMappingThatFits) {
  MappingPool pool;
  FileMapping small = fresh(2 * kPage), large = fresh(8 * kPage);
  const uint8_t* smallAt = small.address();
  const uint8_t* largeAt = large.address();
  pool.give(std::move(large));
  pool.give(std::move(small));
  EXPECT_EQ(pool.keptCount(), 2u);
  EXPECT_EQ(pool.keptBytes(), 10u * kPage);

  FileMapping out;
  ASSERT_TRUE(pool.take(kPage + 1, out));
  EXPECT_EQ(out.address(), smallAt);
  EXPECT_EQ(out.bytes().size(), kPage + 1);  // exactly what was asked, not the capacity
  ASSERT_TRUE(pool.take(3 * kPage, out));    // the small one goes back to nobody: unmapped
  EXPECT_EQ(out.address(), largeAt);
  EXPECT_EQ(pool.keptCount(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(MappingPoolTest, MapsFreshWhenNoneFitsAndKeepsTheSmallerOnes) {
  MappingPool pool;
  pool.give(fresh(kPage));
  pool.give(fresh(2 * kPage));
  FileMapping out;
  ASSERT_TRUE(pool.take(4 * kPage, out));
  EXPECT_EQ(out.capacity(), 5 * kPage);  // room for a somewhat larger entry next time
  EXPECT_EQ(out.length(), 4 * kPage);
  EXPECT_EQ(pool.keptCount(), 2u);
  EXPECT_EQ(pool.keptBytes(), 3u * kPage);

  MappingPool empty;
  ASSERT_TRUE(empty.take(3, out));
  EXPECT_EQ(out.length(), 3u);
  EXPECT_FALSE(empty.take(0, out));
  EXPECT_EQ(out.address(), nullptr);
}

TEST(MappingPoolTest, KeepsWithinItsBounds) {
  MappingPool pool;
  for (size_t i = 0; i < MappingPool::kMaxKept + 3; ++i) pool.give(fresh(kPage));
  EXPECT_EQ(pool.keptCount(), MappingPool::kMaxKept);

  // Larger mappings push smaller ones out; one above the byte bound is never kept.
  pool.give(fresh(static_cast<uint32_t>(MappingPool::kMaxKeptBytes / 2)));
  pool.give(fresh(static_cast<uint32_t>(MappingPool::kMaxKeptBytes / 2)));
  EXPECT_EQ(pool.keptBytes(), MappingPool::kMaxKeptBytes);
  EXPECT_EQ(pool.keptCount(), 2u);
  EXPECT_EQ(pool.hotBytes(), 0u);  // each above the hot bytes: both left to the kernel
  pool.give(fresh(kPage));         // no room, and smaller than any kept: unmapped
  EXPECT_EQ(pool.keptCount(), 2u);
  pool.clear();
  pool.give(fresh(static_cast<uint32_t>(MappingPool::kMaxHotBytes / 2)));
  pool.give(fresh(static_cast<uint32_t>(MappingPool::kMaxHotBytes / 2)));
  pool.give(fresh(kPage));
  EXPECT_EQ(pool.hotBytes(), MappingPool::kMaxHotBytes);
  FileMapping out;
  ASSERT_TRUE(pool.take(kPage, out));  // the one beyond the hot bytes
  EXPECT_EQ(pool.hotBytes(), MappingPool::kMaxHotBytes);
  ASSERT_TRUE(pool.take(kPage, out));
  EXPECT_EQ(pool.hotBytes(), MappingPool::kMaxHotBytes / 2);
  pool.rest();
  EXPECT_EQ(pool.hotBytes(), 0u);
  EXPECT_EQ(pool.keptCount(), 1u);
  pool.clear();
  pool.give(fresh(static_cast<uint32_t>(MappingPool::kMaxKeptBytes) + kPage));
  EXPECT_EQ(pool.keptCount(), 0u);
  pool.give(FileMapping());
  EXPECT_EQ(pool.keptCount(), 0u);
}

TEST(MappingPoolTest, APooledMappingReturnsToItsThreadsPool) {
  MappingPool* pool = MappingPool::local();
  ASSERT_NE(pool, nullptr);
  pool->clear();
  const uint8_t* first = nullptr;
  {
    PooledMapping m;
    ASSERT_TRUE(m.obtain(3 * kPage));
    first = m.bytes().data();
    EXPECT_EQ(m.length(), 3 * kPage);
  }
  EXPECT_EQ(pool->keptCount(), 1u);
  PooledMapping again;
  ASSERT_TRUE(again.obtain(kPage));
  EXPECT_EQ(again.bytes().data(), first);
  EXPECT_EQ(pool->keptCount(), 0u);
  EXPECT_FALSE(again.obtain(0));
  EXPECT_EQ(again.length(), 0u);
  EXPECT_EQ(pool->keptCount(), 1u);  // the earlier one went back before the failed take

  // Another thread has a pool of its own and keeps what it releases there.
  MappingPool* other = nullptr;
  std::thread([&other] {
    other = MappingPool::local();
    PooledMapping m;
    ASSERT_TRUE(m.obtain(kPage));
  }).join();
  EXPECT_NE(other, pool);
  EXPECT_EQ(pool->keptCount(), 1u);
  pool->clear();
}

}  // namespace
}  // namespace kiln
