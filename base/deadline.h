// Deadline: the moment past which a long piece of work gives up. The work looks at the clock
// itself, at places of its choosing (between the entries it extracts, the images it reads, blocks
// of the names it lists), so that once it gives up nothing of it runs on: no thread, timer or
// signal is involved. A plain value on the monotonic clock: copy it freely; any thread.
#ifndef AMSCAN_BASE_DEADLINE_H_
#define AMSCAN_BASE_DEADLINE_H_

#include <chrono>
#include <cstddef>

namespace kiln {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never passes.
  Deadline() = default;
  // Passes `wait` from now (at once for zero or less).
  static Deadline after(Clock::duration wait);

  // False when it never passes, without reading the clock.
  bool bounded() const { return at_ != Clock::time_point::max(); }
  // Whether the moment has come. Reads the clock unless unbounded.
  bool passed() const { return bounded() && Clock::now() >= at_; }
  // What is left, in whole milliseconds rounded up, for a wait such as poll(2)'s: -1 when it
  // never passes, 0 once it has passed.
  int pollMilliseconds() const;

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

// For a loop over many small items: looks at the clock once every kStride calls of passed(), so
// that the look costs the loop nothing. Once the deadline is seen passed it stays passed. One
// thread at a time.
class DeadlineProbe {
 public:
  static constexpr size_t kStride = 4096;

  explicit DeadlineProbe(const Deadline& deadline) : deadline_(deadline) {}
  bool passed() {
    if (seen_ || !deadline_.bounded()) return seen_;
    if (++calls_ % kStride == 0) seen_ = deadline_.passed();
    return seen_;
  }

 private:
  const Deadline deadline_;
  size_t calls_ = 0;
  bool seen_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_BASE_DEADLINE_H_
