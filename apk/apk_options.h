// ApkOptions: the settings of package reading, read once from the environment.
//   AMSCAN_MAX_ENTRY_BYTES      largest recorded uncompressed size of an entry that is extracted
//                               (decimal bytes; default 256 MiB). Larger entries are not extracted.
//   AMSCAN_MAX_DEX_TOTAL_BYTES  largest sum of the DEX images of one package (default 1 GiB);
//                               images past it are skipped and reported.
//   AMSCAN_STRICT_FORMATS=1     read packages as the first reader did, for comparing with databases
//                               tuned to it: only classes.dex, only DEX 035, methods other than 0
//                               are inflated, certificates only from META-INF/*.RSA or *.DSA.
// The value returned by defaultApkOptions() is immutable after first use; any thread may read it.
#ifndef AMSCAN_APK_APK_OPTIONS_H_
#define AMSCAN_APK_APK_OPTIONS_H_

#include <cstdint>

namespace kiln {

struct ApkOptions {
  uint32_t maxEntryBytes = 256u * 1024 * 1024;
  uint64_t maxDexTotalBytes = 1024u * 1024 * 1024;
  bool strictFormats = false;
};

// Parses the environment now (unset or malformed values give the defaults).
ApkOptions apkOptionsFromEnvironment();

// The environment's options, parsed at the first call and kept for the process.
const ApkOptions& defaultApkOptions();

}  // namespace kiln

#endif  // AMSCAN_APK_APK_OPTIONS_H_
