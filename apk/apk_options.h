// ApkOptions: the settings of package reading, read once from the environment.
//   AMSCAN_MAX_ENTRY_BYTES  largest recorded uncompressed size of an entry that is extracted
//                           (decimal bytes; default 256 MiB). Larger entries are not extracted.
// The value returned by defaultApkOptions() is immutable after first use; any thread may read it.
#ifndef AMSCAN_APK_APK_OPTIONS_H_
#define AMSCAN_APK_APK_OPTIONS_H_

#include <cstdint>

namespace kiln {

struct ApkOptions {
  uint32_t maxEntryBytes = 256u * 1024 * 1024;
};

// Parses the environment now (unset or malformed values give the defaults).
ApkOptions apkOptionsFromEnvironment();

// The environment's options, parsed at the first call and kept for the process.
const ApkOptions& defaultApkOptions();

}  // namespace kiln

#endif  // AMSCAN_APK_APK_OPTIONS_H_
