#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace kiln::fuzz {

namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int memoryFile(std::span<const uint8_t> bytes, bool endOnPage) {
  int fd = ::memfd_create("amscan-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t lead = 0;
  if (endOnPage) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    lead = (page - bytes.size() % page) % page;
  }
  const std::vector<uint8_t> zeros(lead, 0);
  if (!writeAll(fd, zeros.data(), zeros.size()) || !writeAll(fd, bytes.data(), bytes.size()) ||
      ::lseek(fd, static_cast<off_t>(lead), SEEK_SET) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool inside(std::span<const uint8_t> outer, const void* p, size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  std::less_equal<const uint8_t*> le;
  const uint8_t* begin = outer.data();
  const uint8_t* end = outer.data() + outer.size();
  if (!le(begin, q) || !le(q, end)) return false;
  return n <= static_cast<size_t>(end - q);
}

}  // namespace kiln::fuzz
