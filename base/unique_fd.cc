/*
 * Ownership moves by emptying one owner before another takes the descriptor. The read and write
 * loops work on plain descriptors and leave ownership to the caller.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace kiln {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

bool UniqueFd::close() {
  // Given up before closing, so the destructor cannot close the same number again, even if this
  // close fails.
  const int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 makes no progress and would loop forever, so it counts as failure.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

ssize_t readFull(int fd, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace kiln
