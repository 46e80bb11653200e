/*
 * Serves positioned reads from one descriptor, with offsets counted from where that descriptor
 * stood at open. Opening by path ends in opening by descriptor, which records the range and the
 * file's times. Reads are checked against that range, and changedSinceOpen compares a new fstat
 * with the recorded values. The const reads share mutable state, the window and the first failure,
 * which close resets.
 */
#include "apk/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace kiln {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileStatus FileReader::open(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    return {FileCode::kCannotOpen, "cannot be opened: " + systemErrorText(error), error};
  }
  return open(fd);
}

FileStatus FileReader::open(int fd) {
  close();
  fd_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    close();
    return {FileCode::kUnreadable, "cannot be examined: " + systemErrorText(error), error};
  }
  // Only a regular file has a size and stays put; reading a FIFO or a device could block or
  // never end.
  if (!S_ISREG(info.st_mode)) {
    close();
    return {FileCode::kNotRegular, "not a regular file"};
  }
  // A descriptor at position 100 of a 1000-byte file gives start_ 100 and size_ 900; one already
  // at the end is refused.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0 || info.st_size <= start ||
      static_cast<uint64_t>(info.st_size - start) > UINT32_MAX) {
    close();
    return {FileCode::kUnreadable, "no readable bytes, or 4 GiB or more"};
  }
  start_ = start;
  size_ = static_cast<uint32_t>(info.st_size - start);
  statSize_ = info.st_size;
  modified_ = info.st_mtim;
  changed_ = info.st_ctim;
  return {};
}

void FileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  start_ = 0;
  size_ = 0;
  window_.reset();
  windowOffset_ = 0;
  windowLength_ = 0;
  readStatus_ = FileStatus();
}

bool FileReader::fail(FileStatus why) const {
  if (readStatus_.ok()) readStatus_ = std::move(why);
  return false;
}

bool FileReader::read(uint64_t offset, std::span<uint8_t> out) const {
  // The subtraction cannot wrap once offset is known to be within size_. A refusal here is not
  // recorded in readStatus_.
  if (fd_ < 0 || offset > size_ || out.size() > size_ - offset) return false;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              start_ + static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      return fail({FileCode::kReadError, "read error: " + systemErrorText(error), error});
    }
    // End of file before the range is full: the file now ends earlier than open measured.
    if (n == 0) return fail({FileCode::kShrank, "the package shrank while it was read"});
    done += static_cast<size_t>(n);
  }
  return true;
}

std::span<const uint8_t> FileReader::window(uint64_t offset, size_t n) const {
  if (n > kWindowBytes || offset > size_ || n > size_ - offset) return {};
  // With 4096 bytes held from offset 1000, 96 bytes at 5000 are served from the window; 97 refill
  // it.
  if (window_ && offset >= windowOffset_ && offset - windowOffset_ <= windowLength_ &&
      n <= windowLength_ - (offset - windowOffset_)) {
    return {window_.get() + (offset - windowOffset_), n};
  }
  if (!window_) {
    window_.reset(new (std::nothrow) uint8_t[kWindowBytes]);
    if (!window_) return {};
  }
  const size_t length = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, size_ - offset));
  // The window counts as empty until the read succeeds, since a failed read may have overwritten
  // part of the buffer.
  windowLength_ = 0;
  if (!read(offset, {window_.get(), length})) return {};
  windowOffset_ = offset;
  windowLength_ = length;
  return {window_.get(), n};
}

bool FileReader::changedSinceOpen() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return true;
  return info.st_size != statSize_ || !sameTime(info.st_mtim, modified_) ||
         !sameTime(info.st_ctim, changed_);
}

}  // namespace kiln
