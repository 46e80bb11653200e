/*
 * Turns setting text into ApkOptions values: a table ties each limit's name to a pointer to its
 * field, the generic setter writes through that pointer, and both setters share one strict decimal
 * parser.
 */
#include "apk/apk_options.h"

#include <charconv>

namespace kiln {
namespace {

constexpr ApkLimit kLimits[] = {
    {"max-entry-bytes", "Largest recorded size of an entry that is extracted, in bytes",
     &ApkOptions::maxEntryBytes},
    {"max-total-bytes", "Most bytes extracted from one package, DEX images and signatures together",
     &ApkOptions::maxTotalBytes},
    {"max-zip-entries", "Most zip entries of a package that is read; a package with more is not",
     &ApkOptions::maxZipEntries},
    {"max-directory-bytes",
     "Largest central directory of a package that is read, in bytes; a package with more is not",
     &ApkOptions::maxDirectoryBytes},
    {"max-dex-images", "Most DEX images read from one package", &ApkOptions::maxDexImages},
    {"max-name-bytes", "Most bytes of class names, and of strings, kept from one package",
     &ApkOptions::maxNameBytes},
};

template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // For an unsigned type from_chars takes no sign or leading space and stops at the first
  // non-digit, so "12k" leaves `stop` before `end`.
  if (text.empty() || error != std::errc() || stop != end) return false;
  out = value;
  return true;
}

}  // namespace

std::span<const ApkLimit> apkLimits() { return kLimits; }

bool setApkLimit(ApkOptions& options, const ApkLimit& limit, std::string_view text) {
  // The member pointer's type picks T: 4294967296 overflows a uint32_t field but fits a uint64_t
  // one.
  return std::visit([&](auto member) { return parseDecimal(text, options.*member); }, limit.field);
}

bool setTargetSdk(ApkOptions& options, std::string_view text) {
  // A local holds the number until its range is checked, so 0 or 10001 never reaches `options`.
  uint32_t sdk = 0;
  if (!parseDecimal(text, sdk) || sdk == 0 || sdk > kMaxTargetSdk) return false;
  options.targetSdk = sdk;
  return true;
}

}  // namespace kiln
