// PackageFile: one path of `amscan scan` opened so that nothing it names can block the scan or
// send it elsewhere. The open itself never waits (O_NONBLOCK: a FIFO without a writer, a device
// that waits for a carrier), and what the descriptor then shows decides: a regular file is
// scanned through the descriptor, so every later open reads that very file; a file met in a walk
// must still be the regular file the walk saw (same device and inode, and not a symbolic link, as
// O_NOFOLLOW makes sure); an anonymous pipe named by its /dev/fd path (bash's <(...)) is read as
// the standard input is; anything else (a FIFO in the file system, a device, a directory, a
// socket) is refused at once, unopened when stat shows it before the open.
//
// Owns its descriptor; one thread at a time; distinct files share nothing.
#ifndef AMSCAN_CLI_PACKAGE_FILE_H_
#define AMSCAN_CLI_PACKAGE_FILE_H_

#include "base/status.h"
#include "base/unique_fd.h"
#include "cli/package_walk.h"

#include <string>

namespace kiln {

enum class PackageFileCode {
  kOk = 0,
  kCannotOpen,     // open(2) failed: the system's text ("No such file or directory"), its errno
  kNotRegular,     // "not a regular file"
  kLinkSinceWalk,  // the walk saw a regular file, the path now names a symbolic link
  kReplaced,       // the walk saw a regular file, the path now names another one
};
using PackageFileStatus = Status<PackageFileCode>;

class PackageFile {
 public:
  PackageFile() = default;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Opens `item` (not "-", the standard input, which the caller reads itself). Success when it
  // names a regular file (for a walked item: the one the walk saw) or, unless walked, an anonymous
  // pipe; otherwise one of the codes above, with its text, and nothing held.
  PackageFileStatus open(const PackagePath& item);

  // True when the file is a pipe, to be read to its end as a stream; its descriptor then blocks
  // in reads as the standard input does.
  bool isStream() const { return stream_; }
  int fd() const { return fd_.get(); }
  // A path that opens the regular file held, whatever became of its own path since
  // ("/proc/self/fd/N"); valid while this PackageFile lives.
  std::string readPath() const;

 private:
  UniqueFd fd_;
  bool stream_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_PACKAGE_FILE_H_
