/*
 * Owns one anonymous mapping and keeps the size mapped (capacity_) apart from the size in use
 * (length_); mapAnonymous and move assignment both release the old mapping before taking another.
 */
#include "apk/file_mapping.h"

#include <sys/mman.h>

#include <utility>

namespace kiln {

FileMapping::FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

bool FileMapping::mapAnonymous(uint32_t length) {
  release();
  if (length == 0) return false;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  address_ = static_cast<uint8_t*>(base);
  length_ = length;
  capacity_ = length;
  writable_ = true;
  return true;
}

bool FileMapping::setLength(uint32_t length) {
  if (length == 0 || length > capacity_) return false;
  length_ = length;
  return true;
}

void FileMapping::release() {
  // The whole capacity_ is unmapped: after setLength(4096) on a mapping of 1 MiB, length_ would
  // cover only its first 4096 bytes.
  if (address_ != nullptr) munmap(address_, capacity_);
  address_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  writable_ = false;
}

}  // namespace kiln
