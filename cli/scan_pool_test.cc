#include "cli/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kiln {
namespace {

// One thread held inside a job, and a queue of two: the next two jobs wait, the one after is
// refused at once; released, every job accepted runs.
TEST(ScanPoolTest, AFullQueueRefusesAtOnceAndEveryAcceptedJobRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    ScanPool pool(1, 2);
    ASSERT_TRUE(pool.trySubmit([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();
    EXPECT_EQ(pool.busy(), 1u);
    EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
    EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
    EXPECT_EQ(pool.queued(), 2u);
    EXPECT_FALSE(pool.trySubmit([&] { ++ran; }));
    release.set_value();
    pool.stop();
    EXPECT_FALSE(pool.trySubmit([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace kiln
