#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kiln::fuzz {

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
