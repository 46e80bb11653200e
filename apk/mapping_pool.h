// MappingPool: the anonymous mappings one thread keeps between extractions. A fresh mapping costs
// a page fault for every page its first use writes; one kept from an earlier entry (of this
// scan or of an earlier scan on this thread) is written without any. What a thread keeps is
// bounded: at most kMaxKept mappings of at most kMaxKeptBytes together; a larger one is unmapped
// when it is given back. The first kMaxHotBytes of them stay as they are; the rest are MADV_FREE,
// so the kernel may take their pages back when memory runs short, and rest() leaves them all so.
// Advising is not free for a process that scans on many threads: each call flushes the TLB of
// every processor that runs one of them. A kept mapping holds the bytes of its last use, or zeros
// where the kernel took pages back: whoever takes one writes every byte of the length it asked for
// before reading any.
//
// Each thread has its own pool (local()); a pool is never shared, so no lock is taken. A mapping
// may be given back on another thread than the one that took it: it then joins that thread's
// pool. PooledMapping is the usual way in: it takes from the pool and gives back on release.
#ifndef AMSCAN_APK_MAPPING_POOL_H_
#define AMSCAN_APK_MAPPING_POOL_H_

#include "apk/file_mapping.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln {

class MappingPool {
 public:
  static constexpr size_t kMaxKept = 6;
  static constexpr uint64_t kMaxKeptBytes = 32u * 1024 * 1024;
  static constexpr uint64_t kMaxHotBytes = 8u * 1024 * 1024;

  MappingPool() = default;
  ~MappingPool();
  MappingPool(const MappingPool&) = delete;
  MappingPool& operator=(const MappingPool&) = delete;

  // The calling thread's pool; null once the thread is ending and its pool is gone.
  static MappingPool* local();

  // Replaces `out` by a mapping whose bytes() are `length` bytes of unspecified contents: the
  // smallest kept mapping that is large enough, else a fresh one (with a quarter more capacity
  // when it could be kept). false on length 0 or when the
  // memory is not obtained; `out` is then empty.
  bool take(uint32_t length, FileMapping& out);

  // Keeps `mapping` for a later take when the bounds allow (a smaller kept one may be unmapped
  // to make room), unmaps it otherwise. An empty mapping is ignored.
  void give(FileMapping&& mapping);

  // Leaves every kept mapping to the kernel (MADV_FREE), for a thread that may not extract
  // again for a long time; they stay kept.
  void rest();

  // Unmaps every kept mapping.
  void clear();

  size_t keptCount() const { return count_; }
  uint64_t keptBytes() const { return bytes_; }
  uint64_t hotBytes() const { return hotBytes_; }  // kept and not advised

 private:
  void removeAt(size_t index, FileMapping& out);
  static bool mapWithRoom(uint32_t length, FileMapping& out);
  static void leaveToKernel(const FileMapping& mapping);
  size_t smallestAtLeast(uint32_t length) const;  // kMaxKept when none
  size_t smallest() const;                        // kMaxKept when none kept

  std::array<FileMapping, kMaxKept> kept_;
  std::array<bool, kMaxKept> hot_{};
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t hotBytes_ = 0;
};

// A mapping taken from the calling thread's pool, given back to the pool of the thread that
// releases it (or destroys it). Move-only; one thread at a time.
class PooledMapping {
 public:
  PooledMapping() = default;
  ~PooledMapping() { release(); }
  PooledMapping(PooledMapping&& other) noexcept = default;
  PooledMapping& operator=(PooledMapping&& other) noexcept;
  PooledMapping(const PooledMapping&) = delete;
  PooledMapping& operator=(const PooledMapping&) = delete;

  // Releases what it holds, then takes `length` bytes as MappingPool::take does (a fresh
  // mapping when the thread's pool is gone). false on length 0 or no memory; it is then empty.
  bool obtain(uint32_t length);
  // Gives the mapping back; harmless when empty.
  void release();

  uint32_t length() const { return mapping_.length(); }
  std::span<const uint8_t> bytes() const { return mapping_.bytes(); }
  std::span<uint8_t> writableBytes() const { return mapping_.writableBytes(); }

 private:
  FileMapping mapping_;
};

}  // namespace kiln

#endif  // AMSCAN_APK_MAPPING_POOL_H_
