/*
 * Checks deadlines at their extremes: none at all, already passed, and an hour away. The probe is
 * then driven call by call over its stride, with zero and endless waits so that no test has to
 * sleep.
 */
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kiln {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(DeadlineTest, DefaultNeverPasses) {
  const Deadline never;
  EXPECT_FALSE(never.bounded());
  EXPECT_FALSE(never.passed());
  EXPECT_EQ(never.pollMilliseconds(), -1);
  // The longest wait is pinned to the clock's last moment, the same value that marks a deadline as
  // unbounded.
  EXPECT_FALSE(Deadline::after(Deadline::Clock::duration::max()).bounded());
}

TEST(DeadlineTest, ZeroOrNegativeWaitHasPassedAlready) {
  for (const Deadline::Clock::duration wait :
       {Deadline::Clock::duration::zero(), Deadline::Clock::duration(milliseconds(-5)),
        Deadline::Clock::duration::min()}) {
    const Deadline deadline = Deadline::after(wait);
    EXPECT_TRUE(deadline.bounded());
    EXPECT_TRUE(deadline.passed());
    EXPECT_EQ(deadline.pollMilliseconds(), 0);
  }
}

TEST(DeadlineTest, DistantDeadlineHasNotPassedAndRoundsItsWaitUp) {
  const Deadline deadline = Deadline::after(hours(1));
  EXPECT_TRUE(deadline.bounded());
  EXPECT_FALSE(deadline.passed());
  // The lower bound leaves 100 seconds for a slow run between after() and this look.
  EXPECT_GT(deadline.pollMilliseconds(), 3500 * 1000);
  EXPECT_LE(deadline.pollMilliseconds(), 3600 * 1000);
}

TEST(DeadlineTest, ProbeLooksOncePerStrideAndKeepsWhatItSaw) {
  DeadlineProbe probe(Deadline::after(Deadline::Clock::duration::zero()));
  // Calls 1 to 4095 only count; call 4096 is the first to read the clock.
  for (size_t i = 1; i < DeadlineProbe::kStride; ++i) ASSERT_FALSE(probe.passed()) << i;
  EXPECT_TRUE(probe.passed());
  EXPECT_TRUE(probe.passed());
  DeadlineProbe never{Deadline()};
  for (size_t i = 0; i < 3 * DeadlineProbe::kStride; ++i) ASSERT_FALSE(never.passed());
}

}  // namespace
}  // namespace kiln
