// ApkFile: one Android package under scan, as the matching engine sees it. It owns the zip
// reader over the package and the extracted DEX image(s), and yields the features rules are
// compared with: the MD5 of the signing certificate, named zip entries with their size and CRC-32,
// the class names defined in the DEX and the DEX's constant strings.
//
// Call order: construct, open (or openFd), then certificateMd5 / matchesZipEntry at any time, and
// loadClassesDex before classNames / stringConstants. Everything it hands out is copied into the
// caller's strings. Lives for one scan; one thread at a time. Not copyable.
#ifndef AMSCAN_APK_APK_FILE_H_
#define AMSCAN_APK_APK_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apk/apk_options.h"
#include "apk/dex_file.h"
#include "apk/file_mapping.h"
#include "apk/zip_reader.h"

namespace kiln {

inline constexpr int kApkOk = 0;
inline constexpr int kItemAbsent = -1;
inline constexpr int kApkFailed = -2;
inline constexpr int kNoMemory = -4;
// kDexInvalid (-5) comes from dex_file.h.

class ApkFile {
 public:
  explicit ApkFile(const ApkOptions& options = defaultApkOptions());
  ~ApkFile();
  ApkFile(const ApkFile&) = delete;
  ApkFile& operator=(const ApkFile&) = delete;

  // Opens and indexes the package. 0 on success, kApkFailed (-2) on any failure.
  int open(const std::string& path);
  // As open, over a descriptor it takes ownership of (closed on failure too).
  int openFd(int fd);

  // Extracts and validates "classes.dex" (top-level name only), releasing any image loaded
  // before. 0; kItemAbsent (-1) no such entry; kApkFailed (-2) its entry information or
  // extraction failed; kNoMemory (-4) its recorded size is 0, above the entry limit, or the
  // memory was not obtained; kDexInvalid (-5) the image is not a valid DEX (header file_size
  // must equal the extracted size).
  int loadClassesDex();

  // The MD5 of the signing certificate as 32 upper-case hex digits: the last certificate of the
  // PKCS#7 signed-data in the first META-INF/ entry (in slot order) whose name holds ".RSA", else
  // ".DSA". 0 with `out` set; kItemAbsent (-1) no such entry; kApkFailed (-2) extraction,
  // decoding or digest failed; kNoMemory (-4) the entry is above the entry limit or its buffer was
  // not obtained. `out` is unchanged on failure.
  int certificateMd5(std::string& out);

  // True when entry `entryName` exists, its uncompressed size equals entrySize (-1: any size),
  // and its central-directory CRC-32, written as lower-case hex without leading zeros, equals
  // entryCrc ignoring case ("*": any CRC). Reads no entry data.
  bool matchesZipEntry(std::string_view entryName, int32_t entrySize,
                       std::string_view entryCrc) const;

  // The dotted names of every class definition (Lcom/a/B; gives com.a.B), in file order.
  // 0 with `out` replaced; kApkFailed (-2) when no DEX is loaded.
  int classNames(std::vector<std::string>& out) const;

  // Every string of the DEX string table, bytes as stored, in table order.
  // 0 with `out` replaced; kApkFailed (-2) when no DEX is loaded.
  int stringConstants(std::vector<std::string>& out) const;

  // True when `text` is exactly one of the loaded DEX strings (binary search in the sorted
  // table). False when no DEX is loaded.
  bool containsStringConstant(std::string_view text) const;

  const ZipReader& zip() const { return zip_; }

 private:
  struct DexImage {
    std::string entryName;
    FileMapping bytes;
    DexFile dex;
  };

  int extractEntry(ZipEntryHandle handle, FileMapping& out) const;
  bool anyDexLoaded() const;

  ApkOptions options_;
  ZipReader zip_;
  std::vector<std::unique_ptr<DexImage>> images_;
};

// "Lcom/a/B;" -> "com.a.B": a leading 'L' and trailing ';' are dropped together (at least two
// bytes), and every '/' becomes '.'.
std::string dottedClassName(std::string_view descriptor);

// The CRC-32 as lower-case hex without leading zeros (0 gives "0").
std::string crcText(uint32_t crc);

}  // namespace kiln

#endif  // AMSCAN_APK_APK_FILE_H_
