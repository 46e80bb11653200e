#include "cli/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

// run() takes a free place on the caller's own thread; with the one place held it waits in the
// queue, and once the queue is full it is refused at once. The waiter runs when the place frees.
TEST(ScanPoolTest, RunUsesTheCallersThreadAndWaitsOrIsRefusedWhenNoPlaceIsFree) {
  ScanPool pool(1, 1);
  std::thread::id ranOn;
  EXPECT_TRUE(pool.run([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.trySubmit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  std::atomic<bool> ran{false};
  std::thread waiter([&] { EXPECT_TRUE(pool.run([&] { ran = true; })); });
  while (pool.queued() == 0) std::this_thread::yield();
  EXPECT_FALSE(pool.run([] {}));
  EXPECT_FALSE(pool.trySubmit([] {}));
  EXPECT_FALSE(ran);
  release.set_value();
  waiter.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.busy(), 0u);
}

}  // namespace
}  // namespace kiln
