// libamscan_truncating_reads.so: preloaded (LD_PRELOAD) into the amscan tool or a JVM by tests, it
// cuts a package short while the process reads it, at a read the test chooses, as another process
// on a phone could. A file whose name holds ".cut-after-<k>-reads." is truncated to half its size
// just before the (k+1)-th pread on any one descriptor opened on it; every other file and call
// passes through untouched. For tests only.

// Declared without the 64-bit renaming, so that open and open64, pread and pread64 are each their
// own symbol here, as they are in the C library.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr const char* kMarker = ".cut-after-";

struct Watched {
  std::string path;
  long cutAfter = 0;
  long reads = 0;
};

std::mutex& lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::map<int, Watched>& watched() {
  static auto* m = new std::map<int, Watched>;
  return *m;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The tool opens a package once by its name and then again through "/proc/self/fd/N"; that
// path stands for the file the descriptor names.
std::string namedPath(const char* path) {
  if (path == nullptr) return {};
  if (std::strncmp(path, "/proc/self/fd/", 14) != 0) return path;
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void noteOpen(int fd, const char* opened) {
  if (fd < 0) return;
  const std::string path = namedPath(opened);
  std::lock_guard<std::mutex> guard(lock());
  watched().erase(fd);
  const size_t mark = path.find(kMarker);
  if (mark == std::string::npos) return;
  const long k = std::strtol(path.c_str() + mark + std::strlen(kMarker), nullptr, 10);
  watched()[fd] = Watched{path, k, 0};
}

void beforeRead(int fd) {
  std::string cut;
  {
    std::lock_guard<std::mutex> guard(lock());
    auto it = watched().find(fd);
    if (it == watched().end() || it->second.reads++ != it->second.cutAfter) return;
    cut = it->second.path;
  }
  struct stat info {};
  if (::stat(cut.c_str(), &info) == 0) ::truncate(cut.c_str(), info.st_size / 2);
}

using OpenFunction = int (*)(const char*, int, ...);

// Opens through `real`, taking the mode from `args` only when the flags say one was passed.
int openWatched(OpenFunction real, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(args, int));
  }
  const int fd = real(path, flags, mode);
  noteOpen(fd, path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = next<OpenFunction>("open");
  va_list args;
  va_start(args, flags);
  const int fd = openWatched(real, path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<OpenFunction>("open64");
  va_list args;
  va_start(args, flags);
  const int fd = openWatched(real, path, flags, args);
  va_end(args);
  return fd;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  beforeRead(fd);
  static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  beforeRead(fd);
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return real(fd, buffer, count, offset);
}

}  // extern "C"
