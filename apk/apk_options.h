// ApkOptions: the settings of package reading, a plain value handed to each ApkFile when it is
// made. Every limit here is one a hostile package could otherwise push past; reaching one is
// reported, never fatal. The package reader never reads the process environment: the outer layers
// build this value (see engine/scan_settings.h for the AMSCAN_* variables and the tool's flags).
// A plain value: copy it freely; any thread may read one that no thread is changing.
#ifndef AMSCAN_APK_APK_OPTIONS_H_
#define AMSCAN_APK_APK_OPTIONS_H_

#include "apk/signing_block.h"
#include "apk/zip_reader.h"
#include "base/deadline.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace kiln {

struct ApkOptions {
  // Most central-directory entries of an archive that is indexed (the most the format can
  // announce); more: the package is refused.
  uint32_t maxZipEntries = kZipMaxEntries;
  // Most bytes of a central directory that are read (to the end of its end record); larger: the
  // package is refused and the limit reported.
  uint32_t maxDirectoryBytes = kZipMaxDirectoryBytes;
  // Most DEX images read from one package; the rest are left out and reported.
  uint32_t maxDexImages = 64;
  // Largest recorded uncompressed size of an entry that is extracted; larger ones are not.
  uint32_t maxEntryBytes = 256u * 1024 * 1024;
  // Most bytes extracted from one package by one scan, DEX images and signature block together;
  // entries past it are skipped and reported.
  uint64_t maxTotalBytes = 256u * 1024 * 1024;
  // Most bytes the class-name list, and apart from it the string list, of one package may hold;
  // the rest are left out and reported.
  uint64_t maxNameBytes = 64u * 1024 * 1024;
  // Read packages by the original reading rules, for databases tuned to them: only classes.dex,
  // only DEX 035, methods other than 0 inflated, certificates (v1 signatures) only from
  // META-INF/*.RSA or *.DSA, the end record looked for over the whole file.
  bool strictFormats = false;
  // The moment past which reading gives up (never by default), for a caller that bounds the time
  // of each scan: set for one package, it is looked at between the DEX images, the blocks of
  // class names and strings, and the blocks of the package's digest; what was left unread is
  // reported as AnalysisCode::kScanTimeLimit.
  Deadline deadline;
  // The Android release (API level) whose device the signer is chosen for, as that device
  // verifies: the schemes it knows (v2 from 24, v3 from 28, v3.1 from 33, else v1) and, of v3
  // and v3.1, the signers whose SDK range holds it. The JNI library may set the device's own.
  uint32_t targetSdk = kNewestKnownSdk;
};

// The name of the target SDK setting: the tool's flag --target-sdk and AMSCAN_TARGET_SDK.
inline constexpr std::string_view kTargetSdkName = "target-sdk";

// Sets options.targetSdk from `text`: decimal digits only, from 1 to kMaxTargetSdk. False, with
// `options` unchanged, for anything else.
inline constexpr uint32_t kMaxTargetSdk = 10000;
bool setTargetSdk(ApkOptions& options, std::string_view text);

// One numeric limit of ApkOptions and the name the outer layers know it by: `name` is the tool's
// flag without its dashes ("max-entry-bytes" for --max-entry-bytes) and, upper-cased with '_'
// for '-' after "AMSCAN_", the environment variable (AMSCAN_MAX_ENTRY_BYTES). A new limit is a
// field above and a row of apkLimits(); the flag and the variable follow from the row.
struct ApkLimit {
  std::string_view name;
  std::string_view meaning;  // one line for the tool's help
  std::variant<uint32_t ApkOptions::*, uint64_t ApkOptions::*> field;
};

// Every numeric limit, in the order the tool's help lists them. Static storage.
std::span<const ApkLimit> apkLimits();

// Sets the field of `limit` in `options` from `text`: decimal digits only, fitting the field's
// type. False, with `options` unchanged, for anything else (empty, a sign, a suffix, too large).
bool setApkLimit(ApkOptions& options, const ApkLimit& limit, std::string_view text);

}  // namespace kiln

#endif  // AMSCAN_APK_APK_OPTIONS_H_
