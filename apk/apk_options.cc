#include "apk/apk_options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kiln {

namespace {

template <typename T>
void parseUnsigned(const char* text, T& out) {
  if (text == nullptr) return;
  const std::string_view view(text);
  T value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error == std::errc() && end == view.data() + view.size() && !view.empty()) out = value;
}

}  // namespace

ApkOptions apkOptionsFromEnvironment() {
  ApkOptions options;
  parseUnsigned(std::getenv("AMSCAN_MAX_ZIP_ENTRIES"), options.maxZipEntries);
  parseUnsigned(std::getenv("AMSCAN_MAX_DEX_IMAGES"), options.maxDexImages);
  parseUnsigned(std::getenv("AMSCAN_MAX_ENTRY_BYTES"), options.maxEntryBytes);
  parseUnsigned(std::getenv("AMSCAN_MAX_TOTAL_BYTES"), options.maxTotalBytes);
  parseUnsigned(std::getenv("AMSCAN_MAX_NAME_BYTES"), options.maxNameBytes);
  const char* strict = std::getenv("AMSCAN_STRICT_FORMATS");
  options.strictFormats = strict != nullptr && std::string_view(strict) == "1";
  return options;
}

const ApkOptions& defaultApkOptions() {
  static const ApkOptions options = apkOptionsFromEnvironment();
  return options;
}

}  // namespace kiln
