#include "apk/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kiln {

FileMapping::FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
    base_ = std::exchange(other.base_, nullptr);
    baseLength_ = std::exchange(other.baseLength_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

bool FileMapping::mapFile(int fd, off_t offset, uint32_t length) {
  release();
  if (length == 0 || offset < 0) return false;
  // mmap wants a page-aligned file offset; map from the page start and skip the slack.
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const off_t slack = offset % page;
  if (static_cast<uint64_t>(length) + static_cast<uint64_t>(slack) > SIZE_MAX) return false;
  const size_t total = static_cast<size_t>(length) + static_cast<size_t>(slack);
  void* base = mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, offset - slack);
  if (base == MAP_FAILED) return false;
  base_ = base;
  baseLength_ = total;
  address_ = static_cast<uint8_t*>(base) + slack;
  length_ = length;
  writable_ = false;
  return true;
}

bool FileMapping::mapAnonymous(uint32_t length) {
  release();
  if (length == 0) return false;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  base_ = base;
  baseLength_ = length;
  address_ = static_cast<uint8_t*>(base);
  length_ = length;
  writable_ = true;
  return true;
}

void FileMapping::release() {
  if (base_ != nullptr) munmap(base_, baseLength_);
  address_ = nullptr;
  length_ = 0;
  base_ = nullptr;
  baseLength_ = 0;
  writable_ = false;
}

}  // namespace kiln
