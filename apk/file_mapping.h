// FileMapping: one contiguous memory mapping, either a read-only view of a file or a private
// anonymous read-write area. It owns the mapping and unmaps it on release or destruction.
// Move-only; one thread at a time.
#ifndef AMSCAN_APK_FILE_MAPPING_H_
#define AMSCAN_APK_FILE_MAPPING_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() { release(); }
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps `length` bytes of `fd` starting at file offset `offset` (any offset: the mapping starts
  // at the page boundary below it, and address() points at `offset`). Read-only, shared. Releases
  // any earlier mapping first. false on length 0 or when mmap fails; nothing is then mapped.
  // The descriptor may be closed afterwards; the mapping stays valid.
  bool mapFile(int fd, off_t offset, uint32_t length);

  // Maps `length` zero-filled private read-write bytes. false on length 0 or failure.
  bool mapAnonymous(uint32_t length);

  // Unmaps (if anything is mapped) and resets address and length to zero. Harmless when empty.
  void release();

  const uint8_t* address() const { return address_; }
  uint8_t* writableAddress() const { return writable_ ? address_ : nullptr; }
  uint32_t length() const { return length_; }
  std::span<const uint8_t> bytes() const { return {address_, length_}; }

 private:
  uint8_t* address_ = nullptr;
  uint32_t length_ = 0;
  void* base_ = nullptr;  // what mmap returned (page aligned)
  size_t baseLength_ = 0;
  bool writable_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_APK_FILE_MAPPING_H_
