// Packages that are not files of their own: a package read from the standard input, and the
// inner packages of a split bundle (.apks from bundletool, .xapk, .apkm: zip archives whose
// ".apk" entries are the base package and its splits).
//
// Each is copied into an anonymous memory file (memfd) and scanned through its /proc/self/fd
// path, so that the reader sees an ordinary file and nothing is left on disk whatever ends the
// process. A MemoryPackage is move-less and owned by one thread; the functions keep no state.
#ifndef AMSCAN_CLI_BUNDLE_H_
#define AMSCAN_CLI_BUNDLE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

class ZipReader;

inline constexpr int kCopyOk = 0;
inline constexpr int kCopyFailed = -1;      // the memory file cannot be made or written
inline constexpr int kCopyTooLarge = -2;    // the package is larger than the bound given
inline constexpr int kCopyUnreadable = -3;  // the source could not be read

class MemoryPackage {
 public:
  MemoryPackage() = default;
  ~MemoryPackage();
  MemoryPackage(const MemoryPackage&) = delete;
  MemoryPackage& operator=(const MemoryPackage&) = delete;

  // Copies everything readable from `fd` (not closed) into the memory file, at most `maxBytes`.
  // Returns kCopyOk, or a code with one line in `error`.
  int copyFromDescriptor(int fd, uint64_t maxBytes, std::string& error);
  // Extracts entry `name` of `zip` into the memory file, when its recorded size is at most
  // `maxBytes`. Returns kCopyOk, or a code with one line in `error`.
  int copyFromEntry(const ZipReader& zip, const std::string& name, uint32_t maxBytes,
                    std::string& error);

  // The path the copy is read by; empty before a copy succeeded.
  const std::string& path() const { return path_; }

 private:
  bool create(std::string& error);

  int fd_ = -1;
  std::string path_;
};

// The names of the ".apk" entries of the bundle at `path` (any depth, any letter case), sorted.
// Returns true, or false with one line in `error` when it is not a readable zip archive or holds
// no inner package. `zip` is left open on the bundle for copyFromEntry.
bool listInnerPackages(const std::string& path, ZipReader& zip, std::vector<std::string>& names,
                       std::string& error);

}  // namespace kiln

#endif  // AMSCAN_CLI_BUNDLE_H_
