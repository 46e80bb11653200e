// ServedDatabase: the database `amscan serve` scans against, loaded through the public API, and
// its reloads. Scans take a reference to the current Scanner and keep it for the scan, so a
// reload opens the new database beside the old one and swaps when it has loaded; the old one
// serves the scans in flight and is freed by the last of them. A load that fails leaves the
// current database in place.
//
// Threads: load() may run in one thread at a time (the service's reloader); every other call
// from any thread, at any time after the first load() that succeeded.
#ifndef AMSCAN_CLI_SERVED_DATABASE_H_
#define AMSCAN_CLI_SERVED_DATABASE_H_

#include "amscan/options.h"
#include "amscan/scanner.h"
#include "amscan/status.h"
#include "base/mutex.h"
#include "crypto/signature_record.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kiln {

class ServedDatabase {
 public:
  // `trusted`: the keys of options.trustedKeys as the tool read them, to say why a signature
  // refused the file.
  ServedDatabase(std::string path, amscan::Options options, TrustedKeys trusted = {});

  // What reloads did, read together.
  struct Reloads {
    uint64_t done = 0;
    uint64_t failed = 0;
    std::string lastFailure;  // why the last load that failed did (failureText())
  };

  // Opens the file and swaps it in. `reload`: counted in reloads(). The failures of
  // amscan::Scanner::open, the current database then staying.
  amscan::Status load(bool reload) AMSCAN_EXCLUDES(mutex_);
  // One line on why `status`, a failure of load(), happened: for a refused signature, what is
  // wrong with the signature file (or that there is none).
  std::string failureText(const amscan::Status& status) const;
  // The database scans use now; never null after a load that succeeded.
  std::shared_ptr<const amscan::Scanner> current() const AMSCAN_EXCLUDES(mutex_);
  // "<data version>/<modification date of the file loaded>", as VERSION shows it.
  std::string version() const AMSCAN_EXCLUDES(mutex_);
  // Whether the file is another than the one last loaded or tried: replaced by a rename (as
  // `db create` and `db update` write), or written in place. A file that is gone is no change:
  // the loaded database goes on serving.
  bool changed() const AMSCAN_EXCLUDES(mutex_);
  Reloads reloads() const AMSCAN_EXCLUDES(mutex_);
  // When the file in use was last modified (seconds since the epoch); 0 when stat failed.
  int64_t modifiedAt() const AMSCAN_EXCLUDES(mutex_);

 private:
  // Waits for the scans in flight on `previous` (a bounded while), then frees it.
  static void retire(std::shared_ptr<const amscan::Scanner> previous);
  std::string fileIdentity() const;
  std::string modificationDate() const;

  const std::string path_;
  const amscan::Options options_;
  const TrustedKeys trusted_;
  mutable Mutex mutex_;
  std::shared_ptr<const amscan::Scanner> current_ AMSCAN_GUARDED_BY(mutex_);
  std::string loadedAt_ AMSCAN_GUARDED_BY(mutex_);
  int64_t modifiedAt_ AMSCAN_GUARDED_BY(mutex_) = 0;
  Reloads reloads_ AMSCAN_GUARDED_BY(mutex_);
  std::string attempted_ AMSCAN_GUARDED_BY(mutex_);  // fileIdentity() at the last load
};

}  // namespace kiln

#endif  // AMSCAN_CLI_SERVED_DATABASE_H_
