/*
 * Turns a relative wait into a fixed moment on the steady clock, and what is left until that
 * moment into a poll timeout.
 */
#include "base/deadline.h"

#include <climits>

namespace kiln {

Deadline Deadline::after(Clock::duration wait) {
  Deadline deadline;
  const Clock::time_point now = Clock::now();
  // A wait too long for the clock is one that never ends.
  deadline.at_ = wait >= Clock::time_point::max() - now ? Clock::time_point::max()
                 : wait > Clock::duration::zero()       ? now + wait
                                                        : now;
  return deadline;
}

int Deadline::pollMilliseconds() const {
  if (!bounded()) return -1;
  const Clock::duration left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would make 0.4 ms left a timeout of 0, which means already passed.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

}  // namespace kiln
