// amscan::Scanner: the malware feature database of one file, and the scan of packages against it.
//
// Call order: Scanner::open (which loads the database), then any number of scans; reload()
// whenever the file should be read again.
//
// Threads: reload() must not overlap any other call on the same Scanner. Apart from it, any
// number of threads may scan with one Scanner at once (the scans only read the loaded database).
// A Scanner is not copyable; destroy it when no call is running.
//
//   std::unique_ptr<amscan::Scanner> scanner;
//   amscan::Status status = amscan::Scanner::open("/data/av.amf", amscan::Options{}, &scanner);
//   if (!status.ok()) ... status.toString() ...
//   amscan::ScanResult result;
//   status = scanner->scanPath("/sdcard/app.apk", {}, &result);
//   if (status.ok() && result.detected()) ... result.name() ...
#ifndef AMSCAN_SCANNER_H_
#define AMSCAN_SCANNER_H_

#include "amscan/export.h"
#include "amscan/options.h"
#include "amscan/scan_result.h"
#include "amscan/status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace amscan {

// What one scan does besides the verdict.
struct ScanFlags {
  // Fill ScanResult::explanation() with the matched records and their evidence. The verdict does
  // not depend on it; it costs a little time on a detection only.
  bool explain = false;
};

class AMSCAN_EXPORT Scanner {
 public:
  // Loads the database at `databasePath` with `options` (kept for the scanner's life) and sets
  // *scanner to a scanner over it. On failure *scanner is left unchanged and the Status says
  // why: kInvalidArgument (a trusted key that does not parse; a null `scanner`), kCannotOpen,
  // kIoError, kNotADatabase, kWrongPassphrase, kCorrupt, kSignatureRefused or kNoMemory.
  static Status open(const std::string& databasePath, const Options& options,
                     std::unique_ptr<Scanner>* scanner);

  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Reads the database file again. The same failures as open; on failure the scanner keeps the
  // database it had. Must not overlap any other call on this scanner.
  Status reload();

  // Scans the package at `path` into *result (replaced). A package that cannot be opened or read
  // is no error: the result then says complete() false and why. Returns kInvalidArgument for a
  // null `result`; kNoMemory when memory ran out before a result could be made. Any thread.
  Status scanPath(const std::string& path, const ScanFlags& flags, ScanResult* result) const;
  // The same for the package open as `fd`, from the descriptor's current offset to the end of
  // the file (so a package stored inside a larger file can be scanned in place). `fd` stays the
  // caller's: the scan reads a duplicate of it by position and does not move the offset. A
  // descriptor that is no regular file reads as an unreadable package. kInvalidArgument when
  // `fd` is not an open descriptor. Any thread; concurrent scans of one descriptor are fine.
  Status scanDescriptor(int fd, const ScanFlags& flags, ScanResult* result) const;
  // The same for the package held in the `size` bytes at `data`, which are copied into an
  // anonymous memory file (memfd) that the scan reads; they stay the caller's and are not used
  // after the call returns. kIoError when the memory file cannot be made. Any thread.
  Status scanBytes(const void* data, size_t size, const ScanFlags& flags, ScanResult* result) const;

  // The database as last loaded: the path given to open, its record count and the header's data
  // version. Not during reload.
  const std::string& databasePath() const;
  size_t recordCount() const;
  int32_t dataVersion() const;

  struct Impl;  // the library's; opaque here

 private:
  explicit Scanner(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace amscan

#endif  // AMSCAN_SCANNER_H_
