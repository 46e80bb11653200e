/*
 * Copies settings held as text into a ScanOptions, asking the caller's lookup for one variable at
 * a time. Each text is used before the next lookup call, since the pointer is only good until
 * then. setDeviceSdk takes a number instead and overwrites whatever target SDK applySettings left,
 * which is why it has to run second.
 */
#include "engine/scan_settings.h"

#include <cctype>
#include <string_view>

namespace kiln {

std::string limitVariable(const ApkLimit& limit) {
  std::string variable = "AMSCAN_";
  for (const char c : limit.name) {
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return variable;
}

void applySettings(const SettingLookup& lookup, ScanOptions& options) {
  for (const ApkLimit& limit : apkLimits()) {
    const char* text = lookup(limitVariable(limit).c_str());
    if (text != nullptr) (void)setApkLimit(options.apk, limit, text);
  }
  const char* strict = lookup(kStrictFormatsVariable);
  if (strict != nullptr && std::string_view(strict) == "1") options.apk.strictFormats = true;
  const char* sdk = lookup(kTargetSdkVariable);
  if (sdk != nullptr) (void)setTargetSdk(options.apk, sdk);
  const char* phrase = lookup(kPassphraseVariable);
  if (phrase != nullptr && phrase[0] != '\0') options.passphrase = phrase;
  const char* cache = lookup(kIndexCacheVariable);
  if (cache != nullptr && cache[0] != '\0') options.indexCacheDirectory = cache;
}

bool setDeviceSdk(ScanOptions& options, int sdk) {
  if (sdk < 1 || static_cast<uint32_t>(sdk) > kMaxTargetSdk) return false;
  options.apk.targetSdk = static_cast<uint32_t>(sdk);
  return true;
}

std::string passphraseFromSettings(const SettingLookup& lookup) {
  const char* phrase = lookup(kPassphraseVariable);
  if (phrase != nullptr && phrase[0] != '\0') return phrase;
  return std::string(defaultPassphrase());
}

}  // namespace kiln
