// ZipReader: reads one zip archive (an APK) in place. It maps the whole file read-only, indexes
// the central directory by entry name in an open-addressing hash table, and hands out entry
// handles, entry information and entry contents (stored, or raw deflate through zlib). It never
// writes to the archive and never reads outside the mapping. Zip64 is not supported.
//
// Call order: construct, then open or openFd once, then any lookups; close or destroy. Handles
// and every view it returns point into the mapping and die at close. One thread at a time;
// distinct readers share nothing.
#ifndef AMSCAN_APK_ZIP_READER_H_
#define AMSCAN_APK_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "apk/file_mapping.h"

namespace kiln {

// Slot index + 10000; 0 means no entry.
using ZipEntryHandle = int32_t;
inline constexpr ZipEntryHandle kNoZipEntry = 0;
inline constexpr ZipEntryHandle kZipHandleBase = 10000;

inline constexpr int kZipOk = 0;
inline constexpr int kZipFailed = -1;
// The archive announces more entries than the reader was allowed to index.
inline constexpr int kZipLimitReached = -3;

// The end record counts entries in 16 bits, so no archive can announce more than this.
inline constexpr uint32_t kZipMaxEntries = 65535;

// One hash slot: the name as it stands in the mapped central directory (not NUL-terminated).
// A null name marks an empty slot.
struct ZipHashSlot {
  const uint8_t* name = nullptr;
  uint16_t nameLength = 0;
};

class ZipReader {
 public:
  // `maxEntries`: the most entries an archive may announce to be indexed.
  explicit ZipReader(uint32_t maxEntries = kZipMaxEntries) : maxEntries_(maxEntries) {}
  ~ZipReader() { close(); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens `path` read-only and indexes it. 0 on success; the positive errno when the file cannot
  // be opened (-1 if errno was 0); -1 when it is not a readable zip; kZipLimitReached (-3) when
  // it announces more than maxEntries entries (the reader is then closed).
  int open(const char* path);

  // Takes ownership of `fd` (closed on failure and at close) and indexes the bytes from its
  // current position to its end. 0 on success; kZipLimitReached (-3) above maxEntries entries;
  // -1 on any other failure; the reader is closed on every failure. Indexing takes time near
  // linear in the entry count, whatever the names hash to.
  int openFd(int fd);

  // Closes the descriptor, unmaps, frees the table. Harmless twice; the destructor calls it.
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

  // The mapped archive (empty when not open) and the central directory offset taken from the
  // end-of-central-directory record (0 when not open).
  std::span<const uint8_t> mappedBytes() const { return mapping_.bytes(); }
  uint32_t centralDirectoryOffset() const { return centralDirectoryOffset_; }
  // True when another central record follows the last one the end record counts.
  bool recordsPastCount() const { return recordsPastCount_; }

  int32_t entryCount() const { return entryCount_; }
  int32_t hashSize() const { return hashSize_; }

 private:
  int parseCentralDirectory();
  int32_t slotIndex(ZipEntryHandle handle) const;
  int inflateEntry(uint32_t dataOffset, uint32_t compressedLength, uint32_t uncompressedLength,
                   std::span<uint8_t> buffer) const;

  uint32_t maxEntries_ = kZipMaxEntries;
  int fd_ = -1;
  FileMapping mapping_;
  int32_t entryCount_ = 0;
  int32_t hashSize_ = 0;
  std::unique_ptr<ZipHashSlot[]> slots_;
  uint32_t centralDirectoryOffset_ = 0;
  bool recordsPastCount_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_APK_ZIP_READER_H_
