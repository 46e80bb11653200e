// Packages that are not files of their own: a package read from the standard input, and the
// inner packages of a split bundle (.apks from bundletool, .xapk, .apkm: zip archives whose
// ".apk" entries are the base package and its splits).
//
// Each is copied into an anonymous memory file (memfd) and scanned through its /proc/self/fd
// path, so that the reader sees an ordinary file and nothing is left on disk whatever ends the
// process. A MemoryPackage is move-less and owned by one thread; the functions keep no state.
#ifndef AMSCAN_CLI_BUNDLE_H_
#define AMSCAN_CLI_BUNDLE_H_

#include "apk/zip_reader.h"
#include "base/deadline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

inline constexpr int kCopyOk = 0;
inline constexpr int kCopyFailed = -1;      // the memory file cannot be made or written
inline constexpr int kCopyTooLarge = -2;    // the package is larger than the bound given
inline constexpr int kCopyUnreadable = -3;  // the source could not be read
inline constexpr int kCopyTooLate = -4;     // the deadline passed before the source ended

class MemoryPackage {
 public:
  MemoryPackage() = default;
  ~MemoryPackage();
  MemoryPackage(const MemoryPackage&) = delete;
  MemoryPackage& operator=(const MemoryPackage&) = delete;

  // Copies everything readable from `fd` (not closed) into the memory file, at most `maxBytes`,
  // waiting for more to come at most until `deadline`. Returns kCopyOk, or a code with one line
  // in `error` (kCopyTooLate: a source that has not ended by then, a pipe whose writer stalls).
  int copyFromDescriptor(int fd, uint64_t maxBytes, const Deadline& deadline, std::string& error);
  // Extracts the entry `entry` of `zip` into the memory file, when its recorded size is at most
  // `maxBytes`. Returns kCopyOk, or a code with one line in `error`.
  int copyFromEntry(const ZipReader& zip, ZipEntryHandle entry, uint32_t maxBytes,
                    std::string& error);

  // The path the copy is read by; empty before a copy succeeded.
  const std::string& path() const { return path_; }

 private:
  bool create(std::string& error);

  int fd_ = -1;
  std::string path_;
};

// One ".apk" entry of a bundle: its name whole, as the central directory holds it, zero bytes
// included.
struct InnerPackage {
  std::string name;
  ZipEntryHandle entry = kNoZipEntry;
  // Why the entry cannot be scanned (a name holding a zero byte, a damaged entry); empty when it
  // can.
  std::string error;
};

// The ".apk" entries of the bundle at `path` (any depth, any letter case; a name holding a zero
// byte counts when the part before it ends so), sorted by name. `zip` is a reader not yet open,
// made with the entry and directory limits the bundle is read under. Returns true, or false with
// one line in `error` before any entry is inflated, when the bundle is no readable zip archive
// within those limits, holds no inner package, holds two inner packages of one name, or holds
// two whose data overlap (entries sharing data would be inflated once per name: a bomb whose
// cost grows with its name count). `zip` is left open on the bundle for copyFromEntry.
bool listInnerPackages(const std::string& path, ZipReader& zip, std::vector<InnerPackage>& inner,
                       std::string& error);

}  // namespace kiln

#endif  // AMSCAN_CLI_BUNDLE_H_
