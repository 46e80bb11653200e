/*
 * Copies a package into an anonymous in-memory file and exposes it through a /proc/self/fd path,
 * so that code expecting a file name can open it. The bytes come either from a descriptor, in
 * chunks until end of input, or from a zip entry, extracted straight into a mapping of the file.
 * Both routes start from a fresh file and set the path only as their last step, so a path is
 * present only after a complete copy. A separate listing step opens a bundle and collects the
 * entry names that can be passed on for extraction.
 */
#include "cli/bundle.h"

#include "apk/zip_reader.h"
#include "base/ascii.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

namespace kiln {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// A writable shared mapping of the memory file, released on every path.
class SharedMapping {
 public:
  // The length must be nonzero, since mmap rejects zero, and the file must already be that long,
  // because touching pages past its end raises SIGBUS.
  SharedMapping(int fd, size_t length)
      : length_(length),
        address_(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) {}
  ~SharedMapping() {
    if (address_ != MAP_FAILED) ::munmap(address_, length_);
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  bool ok() const { return address_ != MAP_FAILED; }
  std::span<uint8_t> bytes() const { return {static_cast<uint8_t*>(address_), length_}; }

 private:
  size_t length_;
  void* address_;
};

// A write may accept only part of the data: if 4096 of 65536 bytes go through, the next pass
// starts at offset 4096 with 61440 left.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

MemoryPackage::~MemoryPackage() {
  if (fd_ >= 0) ::close(fd_);
}

// Closing the old descriptor invalidates any path handed out earlier, so one object holds one
// package at a time.
bool MemoryPackage::create(std::string& error) {
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = ::memfd_create("amscan-package", MFD_CLOEXEC);
  if (fd_ < 0) {
    error = std::string("cannot make a memory file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int MemoryPackage::copyFromDescriptor(int fd, uint64_t maxBytes, std::string& error) {
  if (!create(error)) return kCopyFailed;
  std::array<char, kCopyChunk> buffer{};
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read: ") + std::strerror(errno);
      return kCopyUnreadable;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // Checked before writing, so the file never exceeds the limit; input of exactly maxBytes is
    // accepted.
    if (total > maxBytes) {
      error = "larger than " + std::to_string(maxBytes) + " bytes";
      return kCopyTooLarge;
    }
    if (!writeAll(fd_, buffer.data(), static_cast<size_t>(got))) {
      error = std::string("cannot write the memory file: ") + std::strerror(errno);
      return kCopyFailed;
    }
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  return kCopyOk;
}

int MemoryPackage::copyFromEntry(const ZipReader& zip, const std::string& name, uint32_t maxBytes,
                                 std::string& error) {
  const ZipEntryHandle entry = zip.findEntry(name);
  uint32_t length = 0;
  if (entry == kNoZipEntry ||
      !zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr)) {
    error = "the entry is damaged";
    return kCopyUnreadable;
  }
  // Rejecting here, before create(), leaves a previously copied package intact.
  if (length > maxBytes) {
    error = "an inner package above the entry limit of " + std::to_string(maxBytes) + " bytes";
    return kCopyTooLarge;
  }
  if (!create(error)) return kCopyFailed;
  if (length > 0) {
    // A new memory file has size zero and must grow before it is mapped.
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      error = std::string("cannot size the memory file: ") + std::strerror(errno);
      return kCopyFailed;
    }
    const SharedMapping mapping(fd_, length);
    if (!mapping.ok()) {
      error = std::string("cannot map the memory file: ") + std::strerror(errno);
      return kCopyFailed;
    }
    if (zip.extractToMemory(entry, mapping.bytes(), true) != static_cast<int>(length)) {
      error = "the entry cannot be extracted";
      return kCopyUnreadable;
    }
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  return kCopyOk;
}

bool listInnerPackages(const std::string& path, ZipReader& zip, std::vector<std::string>& names,
                       std::string& error) {
  names.clear();
  const int opened = zip.open(path.c_str());
  if (opened > 0) {
    error = std::strerror(opened);
    return false;
  }
  if (opened != kZipOk) {
    error = "not a bundle (no readable zip archive)";
    return false;
  }
  // Slots follow hash order and can yield empty names, which are skipped.
  for (int32_t slot = 0; slot < zip.hashSize(); ++slot) {
    const std::string name(zip.entryName(kZipHandleBase + slot));
    if (!name.empty() && endsWithIgnoringAsciiCase(name, ".apk")) names.push_back(name);
  }
  if (names.empty()) {
    error = "a bundle without inner packages (no .apk entry)";
    return false;
  }
  // Sorting makes the order predictable and puts duplicates side by side, as std::unique requires:
  // b.apk, a.apk, b.apk becomes a.apk, b.apk.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return true;
}

}  // namespace kiln
