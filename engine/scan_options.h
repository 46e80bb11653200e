// ScanOptions: every setting of a Scanner, a plain value handed to it when it is made and kept for
// its life. The library never reads the process environment or a command line; the outer layers
// (the JNI entry points, the amscan tool) build this value, through scan_settings.h, and a test
// sets any limit by building one. A plain value: copy it freely; any thread may read one that no
// thread is changing.
#ifndef AMSCAN_ENGINE_SCAN_OPTIONS_H_
#define AMSCAN_ENGINE_SCAN_OPTIONS_H_

#include "apk/apk_options.h"
#include "crypto/signature_record.h"
#include "database/passphrase.h"

#include <string>

namespace kiln {

struct ScanOptions {
  // How packages are read: the reading limits, and apk.strictFormats, the strict setting, which
  // reads packages by the original reading rules (only classes.dex, DEX 035, v1 signatures).
  ApkOptions apk;
  // The pass phrase that deciphers the database; the build's default unless set.
  std::string passphrase{defaultPassphrase()};
  // The publisher keys a database's "<path>.sig" must verify with when it is present; by default
  // none are required and no signature file is looked at (database/signature_checks.h).
  TrustedKeys trustedKeys;
  // Where initialize keeps the index cache of the database (engine/index_cache.h), so that the
  // next load of the same file maps it instead of deciphering and building; empty: no cache.
  // The cache holds the deciphered database: name a directory of the user's own.
  std::string indexCacheDirectory;
};

}  // namespace kiln

#endif  // AMSCAN_ENGINE_SCAN_OPTIONS_H_
