// FileReader: bounded reads, by offset, of one open package file. Every byte of a package is
// read with pread into a buffer of the caller's (or into the reader's small window); nothing is
// mapped, so a file that another process shrinks while it is read gives a read error instead of
// a SIGBUS. The reader owns its descriptor and remembers the first read that failed and why.
//
// Call order: construct, open once, then any reads; close or destroy. One thread at a time
// (reads share the window and the failure note); distinct readers share nothing.
#ifndef AMSCAN_APK_FILE_READER_H_
#define AMSCAN_APK_FILE_READER_H_

#include "base/status.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kiln {

// Why a FileReader could not open its file, or could not read it.
enum class FileCode {
  kOk = 0,
  kCannotOpen,  // open(2) failed; systemError() holds its errno (0 when it set none)
  kNotRegular,  // a FIFO, a device, a directory, a socket: "not a regular file"
  kUnreadable,  // fstat or lseek failed, or the file is empty or 4 GiB or larger (zip offsets
                // are 32 bits)
  kShrank,      // a read got fewer bytes than open measured: "the package shrank while it was
                // read"
  kReadError,   // a read failed: "read error: " and the system's text; systemError() its errno
};
using FileStatus = Status<FileCode>;

class FileReader {
 public:
  // Bytes a window() read may ask for at once: enough for any zip header, small enough that
  // filling the window for one header costs little.
  static constexpr size_t kWindowBytes = 4 * 1024;

  FileReader() = default;
  ~FileReader() { close(); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens `path` with O_RDONLY | O_CLOEXEC | O_NONBLOCK (a FIFO without writer does not block
  // the open), then takes the descriptor as open(int) does. Success; kCannotOpen with the errno
  // when the path cannot be opened; otherwise what open(int) gives.
  FileStatus open(const char* path);

  // Takes ownership of `fd` (closed on failure too). The readable bytes run from the
  // descriptor's current position to the end fstat reports now. Success; kNotRegular when fstat
  // shows anything but a regular file; kUnreadable when fstat or lseek fails, no byte is
  // readable, or the range is 4 GiB or longer.
  FileStatus open(int fd);

  // Closes the descriptor and forgets the window and the failure. Harmless twice.
  void close();

  bool isOpen() const { return fd_ >= 0; }
  // The readable bytes as measured at open (0 when not open).
  uint32_t size() const { return size_; }

  // Fills `out` with the bytes at `offset` (from the start of the readable range). false when
  // the range does not lie within size(), or when the file gives fewer bytes than asked (it
  // shrank since open) or a read fails; the first such failure is kept for readStatus().
  [[nodiscard]] bool read(uint64_t offset, std::span<uint8_t> out) const;

  // The `n` (at most kWindowBytes) bytes at `offset`, read through a window of kWindowBytes that
  // later calls reuse while they fall inside it: cheap for the many small reads of headers that
  // lie close together. An empty span when read() would fail. The view is valid until the next
  // call to window() or close().
  std::span<const uint8_t> window(uint64_t offset, size_t n) const;

  // Why the first failed read since open failed: kShrank or kReadError; success when none
  // failed.
  const FileStatus& readStatus() const { return readStatus_; }
  // Its text ("the package shrank while it was read", "read error: ..."); empty when none failed.
  const std::string& failure() const { return readStatus_.message(); }

  // True when fstat shows the file was changed (size, modification or status-change time) since
  // open, or cannot be examined any more.
  bool changedSinceOpen() const;

 private:
  bool fail(FileStatus why) const;

  int fd_ = -1;
  off_t start_ = 0;
  uint32_t size_ = 0;
  struct timespec modified_ {};
  struct timespec changed_ {};
  off_t statSize_ = 0;
  mutable std::unique_ptr<uint8_t[]> window_;
  mutable uint64_t windowOffset_ = 0;
  mutable size_t windowLength_ = 0;
  mutable FileStatus readStatus_;
};

}  // namespace kiln

#endif  // AMSCAN_APK_FILE_READER_H_
