#include "base/status.h"

#include <cstring>

namespace kiln {

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may not be in the buffer),
// the POSIX one an error number with the text in the buffer. Overloads take either.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorResult(int failed, const char* buffer) {
  return failed == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string systemErrorText(int error) {
  char buffer[256] = {};
  return strerrorResult(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace kiln
