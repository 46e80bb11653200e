// ApkOptions: the settings of package reading, read once from the environment. Every limit here
// is one a hostile package could otherwise push past; reaching one is reported, never fatal.
//   AMSCAN_MAX_ZIP_ENTRIES      most central-directory entries of an archive that is indexed
//                               (default 65535, the most the format can announce); more: the
//                               package is refused.
//   AMSCAN_MAX_DEX_IMAGES       most DEX images read from one package (default 64); the rest are
//                               left out and reported.
//   AMSCAN_MAX_ENTRY_BYTES      largest recorded uncompressed size of an entry that is extracted
//                               (decimal bytes; default 256 MiB). Larger entries are not extracted.
//   AMSCAN_MAX_TOTAL_BYTES      most bytes extracted from one package by one scan, DEX images and
//                               signature block together (default 256 MiB); entries past it are
//                               skipped and reported.
//   AMSCAN_MAX_NAME_BYTES       most bytes the class-name list, and apart from it the string list,
//                               of one package may hold (default 64 MiB); the rest are left out
//                               and reported.
//   AMSCAN_STRICT_FORMATS=1     read packages as the first reader did, for comparing with databases
//                               tuned to it: only classes.dex, only DEX 035, methods other than 0
//                               are inflated, certificates only from META-INF/*.RSA or *.DSA.
// The value returned by defaultApkOptions() is immutable after first use; any thread may read it.
#ifndef AMSCAN_APK_APK_OPTIONS_H_
#define AMSCAN_APK_APK_OPTIONS_H_

#include <cstdint>

#include "apk/zip_reader.h"

namespace kiln {

struct ApkOptions {
  uint32_t maxZipEntries = kZipMaxEntries;
  // Most bytes of a central directory that are read (to the end of its end record); larger: the
  // package is refused and the limit reported.
  uint32_t maxDirectoryBytes = kZipMaxDirectoryBytes;
  uint32_t maxDexImages = 64;
  uint32_t maxEntryBytes = 256u * 1024 * 1024;
  uint64_t maxTotalBytes = 256u * 1024 * 1024;
  uint64_t maxNameBytes = 64u * 1024 * 1024;
  bool strictFormats = false;
};

// Parses the environment now (unset or malformed values give the defaults).
ApkOptions apkOptionsFromEnvironment();

// The environment's options, parsed at the first call and kept for the process.
const ApkOptions& defaultApkOptions();

}  // namespace kiln

#endif  // AMSCAN_APK_APK_OPTIONS_H_
