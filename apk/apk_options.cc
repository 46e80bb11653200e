#include "apk/apk_options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kiln {

namespace {

bool parseUnsigned(const char* text, uint32_t& out) {
  if (text == nullptr) return false;
  const std::string_view view(text);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || view.empty()) return false;
  out = value;
  return true;
}

}  // namespace

ApkOptions apkOptionsFromEnvironment() {
  ApkOptions options;
  parseUnsigned(std::getenv("AMSCAN_MAX_ENTRY_BYTES"), options.maxEntryBytes);
  return options;
}

const ApkOptions& defaultApkOptions() {
  static const ApkOptions options = apkOptionsFromEnvironment();
  return options;
}

}  // namespace kiln
