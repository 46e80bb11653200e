// IndexCache: the records and the rule index of a loaded database, written to one file in a cache
// directory and mapped read-only on a later load of the same database, so that a restart skips
// deciphering, decoding and building: the tables then view the file's pages, which the system may
// drop and read again, instead of memory of the process's own.
//
// The cache file (native byte order; a reader of another order, word size or layout refuses it):
//
//   offset  size  field
//        0     8  magic "amsidx\0\1"
//        8     4  kIndexCacheLayout
//       12     4  byte-order mark 0x01020304
//       16     8  the file's size
//       24    32  binding: SHA-256 over the layout string, the pass phrase and the SHA-256 of the
//                 database file's bytes
//       56     4  section count n
//       60     4  zero
//       64  16 n  per section its offset and length (8 bytes each), offsets multiples of 8
//
// then the sections, in the order RecordTable::visitArrays and RuleIndex::visitArrays name the
// arrays, after one section of the index's own texts. A text is an offset from the file's first
// byte and a length. The file holds the deciphered database: it is created 0600 in a directory
// of the user's that no one else may write, and a file or directory that fails those checks is
// never read (the load is then made from the database as if there were no cache).
//
// Reading checks the header, that every section lies inside the file and has the size of whole
// elements, and the shapes the lookups rely on (RuleIndex::valid); the lookups themselves stay
// inside their arrays whatever they hold. A file that does not match (another database, pass
// phrase or library), is truncated or fails a check is not used, and the load that follows
// replaces it.
//
// Functions without state of their own; any thread, on distinct files.
#ifndef AMSCAN_ENGINE_INDEX_CACHE_H_
#define AMSCAN_ENGINE_INDEX_CACHE_H_

#include "database/record_table.h"
#include "engine/rule_index.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kiln {

// Bumped whenever an array of RecordTable or RuleIndex, or what the build puts in one, changes.
inline constexpr uint32_t kIndexCacheLayout = 3;

using Sha256Digest = std::array<uint8_t, 32>;

// What identifies the contents of a database file cheaply: a file replaced or written shows
// another inode, size, modification or change time.
struct DatabaseFileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;
  bool operator==(const DatabaseFileState&) const = default;
};

// The state of the file at `path`; false when it cannot be stat'ed or is no regular file.
bool databaseFileState(const std::string& path, DatabaseFileState& state);

// The SHA-256 of the bytes of the regular file at `path`, read in blocks (none of it stays in
// memory), and the state it had; false when it cannot be read.
bool digestDatabaseFile(const std::string& path, DatabaseFileState& state, Sha256Digest& digest);

// The binding of a cache to the database with digest `fileDigest` read with `passphrase`.
Sha256Digest indexCacheBinding(const Sha256Digest& fileDigest, std::string_view passphrase);

// The cache file of the database at `databasePath` in `directory`: a name made from the
// database's absolute path, so that each database has its own and an update replaces it.
std::string indexCachePath(const std::string& directory, const std::string& databasePath);

// Creates `directory` (and its missing parents) with mode 0700 when it does not exist. True when
// it is then a directory owned by this user that no other user may write into.
bool prepareCacheDirectory(const std::string& directory);

// A cache file read: the mapping and the tables viewing it. Not copyable; destroying it unmaps
// the file, so nothing may read the tables after.
class MappedIndex {
 public:
  MappedIndex() = default;
  ~MappedIndex();
  // Unmaps the `size` bytes at `data` when destroyed.
  void adopt(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
  }
  MappedIndex(const MappedIndex&) = delete;
  MappedIndex& operator=(const MappedIndex&) = delete;

  RecordTable records;
  RuleIndex index;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Why a cache file was not used.
enum class CacheMiss {
  kNone,
  kAbsent,    // no file, or one that cannot be opened
  kUnsafe,    // not a regular file of this user's with mode 0600 or stricter
  kStale,     // of another database, pass phrase, library or layout
  kDamaged,   // truncated, or a check failed
  kNoMemory,  // the tables could not be made
};

// The tables over `image`, the bytes of a cache file, which must outlive them: null with `miss`
// set when the header is not that of a cache bound to `binding`, or a check fails. The reader of
// mapped files, and of the fuzz target.
std::unique_ptr<MappedIndex> readIndexImage(std::span<const uint8_t> image,
                                            const Sha256Digest& binding, CacheMiss& miss);

// Maps the cache file `path` and reads it as readIndexImage does; null with `miss` set when it
// is absent, unsafe or does not read.
std::unique_ptr<MappedIndex> readIndexCache(const std::string& path, const Sha256Digest& binding,
                                            CacheMiss& miss);

// The bytes of the cache file of `records` and `index` (built from them in this process), bound
// to `binding`; false when a text of the index lies outside the records' arena and the index's
// own texts (an index not built from a record table). Throws std::bad_alloc.
bool indexImage(const RecordTable& records, const RuleIndex& index, const Sha256Digest& binding,
                std::string& image);

// Removes from `directory` the temporaries of cache writers no longer alive and the cache files
// neither read nor written for 30 days (of databases long gone, mostly). Best effort.
void pruneCacheDirectory(const std::string& directory);

// Writes indexImage to `path` through a temporary file of mode 0600 beside it, renamed over it,
// then prunes the directory. False when nothing was written (the directory refused it, a write
// failed, the image could not be made).
bool writeIndexCache(const std::string& path, const RecordTable& records, const RuleIndex& index,
                     const Sha256Digest& binding);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_INDEX_CACHE_H_
