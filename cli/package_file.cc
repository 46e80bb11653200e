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

}  // namespace

PackageFileStatus PackageFile::open(const PackagePath& item) {
  fd_.reset();
  stream_ = false;
  const bool walked = item.walked.has_value();
  UniqueFd fd(
      ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (walked ? O_NOFOLLOW : 0)));
  if (!fd.valid()) {
    const int error = errno;
    if (walked && error == ELOOP) {
      return {PackageFileCode::kLinkSinceWalk, "a symbolic link since the directory walk", error};
    }
    return {PackageFileCode::kCannotOpen, std::strerror(error), error};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return {PackageFileCode::kCannotOpen, std::strerror(error), error};
  }
  if (!walked && isAnonymousPipe(info)) {
    // Read as the standard input: a read waits for the writer, as a read of stdin does.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      return {PackageFileCode::kCannotOpen, std::strerror(error), error};
    }
    stream_ = true;
  } else if (!S_ISREG(info.st_mode)) {
    return {PackageFileCode::kNotRegular, "not a regular file"};
  } else if (walked && (info.st_dev != item.walked->device || info.st_ino != item.walked->inode)) {
    return {PackageFileCode::kReplaced, "replaced by another file since the directory walk"};
  }
  fd_ = std::move(fd);
  return {};
}

std::string PackageFile::readPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

}  // namespace kiln
