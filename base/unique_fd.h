// UniqueFd: owns one POSIX file descriptor and closes it when destroyed, reset or closed.
// Move-only; -1 means no descriptor. One thread at a time per owner.
#ifndef AMSCAN_BASE_UNIQUE_FD_H_
#define AMSCAN_BASE_UNIQUE_FD_H_

#include <sys/types.h>

#include <cstdint>
#include <span>

namespace kiln {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (any negative value is taken as none).
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner then holds none.
  [[nodiscard]] int release();
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports whether close succeeded (a late write error of a file shows here);
  // false too when no descriptor was held. The owner then holds none.
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// Writes every byte to `fd`, going on after short writes and interrupted calls. false on any
// other failure (errno says why); some bytes may then have been written.
[[nodiscard]] bool writeAll(int fd, std::span<const uint8_t> bytes);

// Reads from `fd` until `buffer` is full or the file ends, going on after short reads and
// interrupted calls. Returns the number of bytes read, or -1 on any other failure (errno says why).
[[nodiscard]] ssize_t readFull(int fd, std::span<uint8_t> buffer);

}  // namespace kiln

#endif  // AMSCAN_BASE_UNIQUE_FD_H_
