// ZipReader: reads one zip archive (an APK). It reads the central directory into one buffer,
// indexes it by entry name in an open-addressing hash table, and hands out entry handles, entry
// information and entry contents (stored, or raw deflate through zlib), reading the entry bytes
// with pread (FileReader) as they are needed. The file is never mapped: one that shrinks while it
// is read makes the reads fail (file().readStatus() says so), it raises no signal. It never writes
// to the archive and never reads outside the size the file had at open. Zip64 is not supported.
//
// Call order: construct, then open or openFd once, then any lookups; close or destroy. Handles
// and the names it returns point into the directory buffer and die at close. One thread at a
// time (even the const reads share the file's window); distinct readers share nothing.
#ifndef AMSCAN_APK_ZIP_READER_H_
#define AMSCAN_APK_ZIP_READER_H_

#include "apk/file_reader.h"
#include "base/status.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_decompressor;

namespace kiln {

// Slot index + 10000; 0 means no entry.
using ZipEntryHandle = int32_t;
inline constexpr ZipEntryHandle kNoZipEntry = 0;
inline constexpr ZipEntryHandle kZipHandleBase = 10000;

inline constexpr int kZipOk = 0;
inline constexpr int kZipFailed = -1;
// The archive announces more entries than the reader was allowed to index.
inline constexpr int kZipLimitReached = -3;
// Its central directory is larger than the reader was allowed to read.
inline constexpr int kZipDirectoryLimitReached = -4;

// Why an archive did not open, or could not be read. The integers above are what open and openFd
// make of it (zipResult).
enum class ZipCode {
  kOk = 0,
  // The file, as FileReader found it (FileCode of the same name).
  kCannotOpen,  // systemError() holds the errno of open(2)
  kNotRegular,
  kUnreadable,
  kShrank,
  kReadError,
  // Its contents.
  kNotAZip,         // no zip archive this reader can read
  kEntriesLimit,    // more entries than maxEntries
  kDirectoryLimit,  // a central directory above maxDirectoryBytes
  kNoMemory,        // the directory or its table could not be held
};
using ZipStatus = Status<ZipCode>;

// The cause FileReader gave, as the zip reader names it; its text and errno are kept.
ZipStatus zipStatusOf(const FileStatus& file);

// The result open and openFd give for `status`: kZipOk; the errno (-1 when none) for
// kCannotOpen; kZipLimitReached for kEntriesLimit; kZipDirectoryLimitReached for
// kDirectoryLimit; kZipFailed for every other cause.
int zipResult(const ZipStatus& status);

// The end record counts entries in 16 bits, so no archive can announce more than this.
inline constexpr uint32_t kZipMaxEntries = 65535;
// A central directory of 65535 entries with names of 200 bytes takes 16 MiB.
inline constexpr uint32_t kZipMaxDirectoryBytes = 64u * 1024 * 1024;
// The end record (22 bytes) is followed by a comment of at most 65535 bytes, so it starts within
// this many bytes of the end of any archive written by the format's rules.
inline constexpr uint32_t kZipMaxEndSearchBytes = 22 + 65535;
// A search for the end record that goes back over the whole file (the original reading).
inline constexpr uint32_t kZipWholeFileEndSearch = UINT32_MAX;

// One hash slot: the name as it stands in the central directory buffer (not NUL-terminated).
// A null name marks an empty slot.
struct ZipHashSlot {
  const uint8_t* name = nullptr;
  uint16_t nameLength = 0;
};

class ZipReader {
 public:
  // `maxEntries`: the most entries an archive may announce to be indexed; `maxDirectoryBytes`:
  // the most bytes from the start of its central directory to the end of its end record;
  // `maxEndSearchBytes`: the last bytes of the file searched for the end record (an archive whose
  // record lies further from the end is no zip: kNotAZip).
  explicit ZipReader(uint32_t maxEntries = kZipMaxEntries,
                     uint32_t maxDirectoryBytes = kZipMaxDirectoryBytes,
                     uint32_t maxEndSearchBytes = kZipMaxEndSearchBytes)
      : maxEntries_(maxEntries),
        maxDirectoryBytes_(maxDirectoryBytes),
        maxEndSearchBytes_(maxEndSearchBytes) {}
  ~ZipReader() { close(); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens `path` read-only (O_RDONLY | O_CLOEXEC | O_NONBLOCK) and indexes it. 0 on success;
  // the positive errno when the file cannot be opened (-1 if errno was 0); -1 when it is not a
  // regular file (a FIFO is refused at once, never waited on) or not a readable zip;
  // kZipLimitReached (-3) when it announces more than maxEntries entries,
  // kZipDirectoryLimitReached (-4) when its directory is above maxDirectoryBytes (the reader is
  // then closed). The result is zipResult(openStatus()).
  int open(const char* path);

  // Takes ownership of `fd` (closed on failure and at close) and indexes the bytes from its
  // current position to its end. 0 on success; kZipLimitReached (-3) above maxEntries entries;
  // kZipDirectoryLimitReached (-4) above maxDirectoryBytes; -1 on any other failure, a
  // descriptor of anything but a regular file included; the reader is closed on every failure.
  // The result is zipResult(openStatus()). Indexing takes time near linear in the entry count,
  // whatever the names hash to.
  int openFd(int fd);

  // Closes the descriptor, frees the directory and the table. Harmless twice; the destructor
  // calls it.
  void close();

  // Exact, case-sensitive lookup. The name ends at its first NUL byte, if any. The first of
  // several entries with one name wins. kNoZipEntry when absent or when the reader is not open.
  ZipEntryHandle findEntry(std::string_view name) const;

  // The first entry in slot order whose name begins with `prefix` and contains `infix`
  // (case-sensitive). kNoZipEntry when none.
  ZipEntryHandle findEntryByPrefixAndInfix(std::string_view prefix, std::string_view infix) const;

  // Every entry whose name begins with `prefix` ("" gives all), duplicates included, in slot
  // order. Empty when the reader is not open.
  std::vector<ZipEntryHandle> entriesWithPrefix(std::string_view prefix) const;

  // Fills the requested outputs (a null output is neither written nor validated) from the central
  // record and the entry's local header. false on a bad handle, a local header that does not fit,
  // data that would start at or past the end of the file, a requested size that is negative as a
  // signed 32-bit value, compressed data (or, for a stored entry, uncompressed data) that would
  // reach the end of the file.
  bool getEntryInfo(ZipEntryHandle handle, uint16_t* method, uint32_t* uncompressedLength,
                    uint32_t* compressedLength, uint32_t* dataOffset, uint32_t* crc32) const;

  // Writes the uncompressed contents into `buffer` (at least uncompressedLength bytes). Method 0
  // is copied; with `unknownAsStored`, any method other than 0 and 8 is copied too (the recorded
  // uncompressed size decides how much); every other method is raw-inflated. Returns the
  // uncompressed length, or -1 on a bad handle, bad positions, a buffer too small, an inflate
  // error, or inflated output whose length differs from the recorded one (the buffer then holds
  // at most uncompressedLength bytes of it).
  int extractToMemory(ZipEntryHandle handle, std::span<uint8_t> buffer,
                      bool unknownAsStored = false) const;

  // The first prefix.size() bytes of the entry's contents (fewer when the entry is shorter), read
  // as extractToMemory reads them but without producing the rest. Returns the number of bytes
  // written, or -1 on a bad handle, bad positions or an inflate error before they are written.
  int peekEntry(ZipEntryHandle handle, std::span<uint8_t> prefix,
                bool unknownAsStored = false) const;

  // The slot's name, or empty for a bad handle.
  std::string_view entryName(ZipEntryHandle handle) const;

  // The archive's bytes, read by offset (for the APK Signing Block in front of the directory);
  // file().size() is the archive's length at open. Its readStatus() tells why a read of the
  // archive failed since open (the file shrank, an I/O error), success when none did.
  const FileReader& file() const { return file_; }
  // Why the last open or openFd failed: a cause of the file (kNotRegular, kShrank, kReadError,
  // ...) when it was at fault, even where the contents were being read, else one of the
  // contents. Success after a successful open, and before any.
  const ZipStatus& openStatus() const { return openStatus_; }
  // The text of openStatus() when it is kNotRegular, kShrank or kReadError ("not a regular
  // file", a failed or short read); empty otherwise.
  const std::string& openFailure() const;
  // The central directory offset taken from the end-of-central-directory record (0 when not
  // open).
  uint32_t centralDirectoryOffset() const { return centralDirectoryOffset_; }
  // True when another central record follows the last one the end record counts.
  bool recordsPastCount() const { return recordsPastCount_; }

  int32_t entryCount() const { return entryCount_; }
  int32_t hashSize() const { return hashSize_; }

 private:
  ZipStatus opened(const FileStatus& file);
  ZipStatus parseCentralDirectory();
  ZipStatus malformed(const char* why) const;
  bool findEndRecord(uint32_t& eocdOffset) const;
  ZipStatus readDirectory(uint32_t cdOffset, uint32_t eocdOffset);
  int32_t slotIndex(ZipEntryHandle handle) const;
  int inflateEntry(uint32_t dataOffset, uint32_t compressedLength, uint32_t uncompressedLength,
                   std::span<uint8_t> buffer) const;
  bool inflateWhole(uint32_t dataOffset, uint32_t compressedLength, uint32_t uncompressedLength,
                    std::span<uint8_t> buffer) const;

  uint32_t maxEntries_ = kZipMaxEntries;
  uint32_t maxDirectoryBytes_ = kZipMaxDirectoryBytes;
  uint32_t maxEndSearchBytes_ = kZipMaxEndSearchBytes;
  FileReader file_;
  ZipStatus openStatus_;
  // The bytes from the central directory offset to the end of the end record.
  std::unique_ptr<uint8_t[]> directory_;
  uint32_t directoryLength_ = 0;
  int32_t entryCount_ = 0;
  int32_t hashSize_ = 0;
  std::unique_ptr<ZipHashSlot[]> slots_;
  uint32_t centralDirectoryOffset_ = 0;
  bool recordsPastCount_ = false;
  // The whole-stream inflater, kept for the next entry of this reader (entries are read one at
  // a time).
  mutable libdeflate_decompressor* decompressor_ = nullptr;
};

}  // namespace kiln

#endif  // AMSCAN_APK_ZIP_READER_H_
