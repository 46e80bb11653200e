// FileMapping: one private anonymous read-write memory area, the home of an extracted entry (a
// DEX image). It owns the mapping and unmaps it on release or destruction. Its bytes() are the
// first length() bytes of the capacity() mapped: a mapping kept for reuse (MappingPool) may be
// larger than what it holds now. Package files are never mapped (a shared mapping of a file
// that shrinks raises SIGBUS): FileReader reads them. Move-only; one thread at a time.
#ifndef AMSCAN_APK_FILE_MAPPING_H_
#define AMSCAN_APK_FILE_MAPPING_H_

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

  // Maps `length` zero-filled private read-write bytes, releasing any earlier mapping first.
  // false on length 0, or when mmap refuses the memory (its only failure for an anonymous
  // mapping of a length above 0); nothing is then mapped.
  bool mapAnonymous(uint32_t length);

  // Makes bytes() the first `length` bytes of the mapping. false, with nothing changed, when
  // `length` is 0 or above capacity().
  bool setLength(uint32_t length);

  // Unmaps (if anything is mapped) and resets address, length and capacity to zero. Harmless
  // when empty.
  void release();

  const uint8_t* address() const { return address_; }
  uint8_t* writableAddress() const { return writable_ ? address_ : nullptr; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  std::span<const uint8_t> bytes() const { return {address_, length_}; }
  std::span<uint8_t> writableBytes() const {
    return writable_ ? std::span<uint8_t>(address_, length_) : std::span<uint8_t>();
  }

 private:
  uint8_t* address_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  bool writable_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_APK_FILE_MAPPING_H_
