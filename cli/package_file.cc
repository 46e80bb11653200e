#include "cli/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace kiln {
namespace {

// An anonymous pipe lives in the kernel's pipe file system, whose device every pipe shares; a
// FIFO made by mkfifo lives in the file system that names it. The device is learnt from a pipe
// of our own, once.
bool isAnonymousPipe(const struct stat& info) {
  static const std::optional<dev_t> pipes = []() -> std::optional<dev_t> {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    struct stat own {};
    const bool known = ::fstat(ends[0], &own) == 0;
    ::close(ends[0]);
    ::close(ends[1]);
    if (!known) return std::nullopt;
    return own.st_dev;
  }();
  return S_ISFIFO(info.st_mode) && pipes && info.st_dev == *pipes;
}

PackageFileStatus linkSinceWalk() {
  return {PackageFileCode::kLinkSinceWalk, "a symbolic link since the directory walk", ELOOP};
}

// What `info` shows of `item`; `stream` says whether it is a pipe to read as a stream.
PackageFileStatus judge(const struct stat& info, const PackagePath& item, bool& stream) {
  stream = false;
  const bool walked = item.walked.has_value();
  if (walked && S_ISLNK(info.st_mode)) return linkSinceWalk();
  if (!walked && isAnonymousPipe(info)) {
    stream = true;
    return {};
  }
  if (!S_ISREG(info.st_mode)) return {PackageFileCode::kNotRegular, "not a regular file"};
  if (walked && (info.st_dev != item.walked->device || info.st_ino != item.walked->inode)) {
    return {PackageFileCode::kReplaced, "replaced by another file since the directory walk"};
  }
  return {};
}

PackageFileStatus cannotOpen(int error) {
  return {PackageFileCode::kCannotOpen, std::strerror(error), error};
}

}  // namespace

PackageFileStatus PackageFile::open(const PackagePath& item) {
  fd_.reset();
  stream_ = false;
  const bool walked = item.walked.has_value();
  // Opening a device can do something of its own (a tape rewinds when closed), so what stat
  // already shows unfit is refused unopened. The descriptor's fstat below stays the judge: the
  // path may change between the two. When stat fails, open says why.
  struct stat info {};
  bool stream = false;
  if ((walked ? ::lstat(item.path.c_str(), &info) : ::stat(item.path.c_str(), &info)) == 0) {
    if (PackageFileStatus early = judge(info, item, stream); !early.ok()) return early;
  }
  UniqueFd fd(
      ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (walked ? O_NOFOLLOW : 0)));
  if (!fd.valid()) {
    const int error = errno;
    return walked && error == ELOOP ? linkSinceWalk() : cannotOpen(error);
  }
  if (::fstat(fd.get(), &info) != 0) return cannotOpen(errno);
  if (PackageFileStatus judged = judge(info, item, stream); !judged.ok()) return judged;
  if (stream) {
    // Read as the standard input: a read waits for the writer, as a read of stdin does.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return cannotOpen(errno);
  }
  stream_ = stream;
  fd_ = std::move(fd);
  return {};
}

std::string PackageFile::readPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

}  // namespace kiln
