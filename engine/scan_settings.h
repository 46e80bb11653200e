// The AMSCAN_* settings by name, turned into a ScanOptions and a pass phrase. One parser serves
// both outer layers: the JNI entry points and the amscan tool pass a lookup over the process
// environment; tests pass one over a table. Nothing here reads the environment itself.
//
//   AMSCAN_PASSPHRASE        the database pass phrase, when set and not empty
//   AMSCAN_STRICT_FORMATS=1  read packages by the original reading rules (ApkOptions)
//   AMSCAN_MAX_ENTRY_BYTES, AMSCAN_MAX_TOTAL_BYTES, AMSCAN_MAX_ZIP_ENTRIES,
//   AMSCAN_MAX_DEX_IMAGES, AMSCAN_MAX_NAME_BYTES
//                            the reading limits of apkLimits(), in decimal
//   AMSCAN_INDEX_CACHE       the directory of the index cache (ScanOptions::indexCacheDirectory)
//   AMSCAN_TARGET_SDK        the Android release the signer is chosen for (ApkOptions::targetSdk)
//
// A value that is unset, empty or malformed leaves the setting as it was. Thread-safe as far as
// the lookup is.
#ifndef AMSCAN_ENGINE_SCAN_SETTINGS_H_
#define AMSCAN_ENGINE_SCAN_SETTINGS_H_

#include "apk/apk_options.h"
#include "engine/scan_options.h"

#include <functional>
#include <string>

namespace kiln {

// The value of the setting `name`, or null when it is not set. The text must stay valid until
// the next call of the lookup.
using SettingLookup = std::function<const char*(const char* name)>;

inline constexpr const char* kPassphraseVariable = "AMSCAN_PASSPHRASE";
inline constexpr const char* kStrictFormatsVariable = "AMSCAN_STRICT_FORMATS";
inline constexpr const char* kIndexCacheVariable = "AMSCAN_INDEX_CACHE";
inline constexpr const char* kTargetSdkVariable = "AMSCAN_TARGET_SDK";

// "AMSCAN_MAX_ENTRY_BYTES" for the limit named "max-entry-bytes".
std::string limitVariable(const ApkLimit& limit);

// Sets in `options` every setting `lookup` finds well formed; the others keep their values.
// AMSCAN_STRICT_FORMATS set to "1" turns strictFormats on; any other value leaves it.
void applySettings(const SettingLookup& lookup, ScanOptions& options);

// Sets the SDK the signer is chosen for when `sdk` is a release (1 to kMaxTargetSdk), as the
// JNI library does with the device's own (android_get_device_api_level()); false, `options`
// unchanged, otherwise. Call it after applySettings so the device wins over the variable.
bool setDeviceSdk(ScanOptions& options, int sdk);

// AMSCAN_PASSPHRASE when set and not empty, else the build's default.
std::string passphraseFromSettings(const SettingLookup& lookup);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_SCAN_SETTINGS_H_
