#include "cli/bundle.h"

#include "apk/zip_reader.h"
#include "base/ascii.h"

#include <poll.h>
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

// Waits until `fd` has something to read (or its end); false once `deadline` has passed. A
// regular file (stdin redirected from one) is always ready.
bool readableBefore(int fd, const Deadline& deadline) {
  if (!deadline.bounded()) return true;
  for (;;) {
    if (deadline.passed()) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, deadline.pollMilliseconds());
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // an error: the read says which
  }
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

int MemoryPackage::copyFromDescriptor(int fd, uint64_t maxBytes, const Deadline& deadline,
                                      std::string& error) {
  if (!create(error)) return kCopyFailed;
  std::array<char, kCopyChunk> buffer{};
  uint64_t total = 0;
  for (;;) {
    if (!readableBefore(fd, deadline)) {
      error = "not read to its end within the scan time limit";
      return kCopyTooLate;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read: ") + std::strerror(errno);
      return kCopyUnreadable;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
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

int MemoryPackage::copyFromEntry(const ZipReader& zip, ZipEntryHandle entry, uint32_t maxBytes,
                                 std::string& error) {
  uint32_t length = 0;
  if (!zip.getEntryInfo(entry, nullptr, &length, nullptr, nullptr, nullptr)) {
    error = "the entry is damaged";
    return kCopyUnreadable;
  }
  if (length > maxBytes) {
    error = "an inner package above the entry limit of " + std::to_string(maxBytes) + " bytes";
    return kCopyTooLarge;
  }
  if (!create(error)) return kCopyFailed;
  if (length > 0) {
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

namespace {

// The bytes of the archive one inner package's extraction reads.
struct DataRange {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t package = 0;  // index in the list of inner packages
};

// Inner packages are found by name, so a name is taken whole: one holding a zero byte is an
// inner package when its part before the zero ends in ".apk", and is then an error of its own
// rather than the package a C string of it would name.
bool isInnerPackageName(std::string_view name) {
  return endsWithIgnoringAsciiCase(name, ".apk") ||
         endsWithIgnoringAsciiCase(name.substr(0, name.find('\0')), ".apk");
}

bool openBundle(const std::string& path, ZipReader& zip, std::string& error) {
  const int opened = zip.open(path.c_str());
  if (opened > 0) {
    error = std::strerror(opened);
  } else if (opened == kZipLimitReached) {
    error = "a bundle of more entries than the entry limit";
  } else if (opened == kZipDirectoryLimitReached) {
    error = "a bundle whose central directory is above the directory limit";
  } else if (opened != kZipOk) {
    error = "not a bundle (no readable zip archive)";
  }
  return opened == kZipOk;
}

// Deflated data is read for its compressed length; data copied (stored, or a method read as
// stored) for its recorded uncompressed length, whatever the compressed one says.
bool dataRangeOf(const ZipReader& zip, ZipEntryHandle entry, DataRange& range) {
  uint16_t method = 0;
  uint32_t uncompressed = 0, compressed = 0, offset = 0;
  if (!zip.getEntryInfo(entry, &method, &uncompressed, &compressed, &offset, nullptr)) {
    return false;
  }
  range.start = offset;
  range.end = offset + static_cast<uint64_t>(method == 8 ? compressed
                                                          : std::max(compressed, uncompressed));
  return true;
}

// Two entries of one name: which of them a reader takes is a guess (Android refuses such
// archives), and scanning only one would let the other hide.
bool refuseRepeatedNames(const std::vector<InnerPackage>& inner, std::string& error) {
  for (size_t i = 1; i < inner.size(); ++i) {
    if (inner[i].name != inner[i - 1].name) continue;
    error = "two inner packages named " + inner[i].name + " (a name may appear once)";
    return false;
  }
  return true;
}

// Data shared by several entries would be inflated once per name; entries whose data overlap
// are refused before anything is inflated, so what a bundle costs is bounded by its bytes.
bool refuseSharedData(const ZipReader& zip, std::vector<InnerPackage>& inner, std::string& error) {
  std::vector<DataRange> ranges;
  for (size_t i = 0; i < inner.size(); ++i) {
    DataRange range;
    range.package = i;
    if (!inner[i].error.empty()) continue;
    if (!dataRangeOf(zip, inner[i].entry, range)) {
      inner[i].error = "the entry is damaged";
      continue;
    }
    ranges.push_back(range);
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const DataRange& a, const DataRange& b) {
              return a.start != b.start ? a.start < b.start : a.package < b.package;
            });
  size_t furthest = 0;  // of the ranges before, the one reaching furthest
  for (size_t i = 1; i < ranges.size(); ++i) {
    const DataRange& before = ranges[furthest];
    if (ranges[i].start < before.end || ranges[i].start == ranges[i - 1].start) {
      error = "inner packages " + inner[before.package].name + " and " +
              inner[ranges[i].package].name + " share data (overlapping entries)";
      return false;
    }
    if (ranges[i].end > before.end) furthest = i;
  }
  return true;
}

}  // namespace

bool listInnerPackages(const std::string& path, ZipReader& zip, std::vector<InnerPackage>& inner,
                       std::string& error) {
  inner.clear();
  if (!openBundle(path, zip, error)) return false;
  for (const ZipEntryHandle entry : zip.entriesWithPrefix("")) {
    const std::string_view name = zip.entryName(entry);
    if (!isInnerPackageName(name)) continue;
    InnerPackage package{std::string(name), entry, {}};
    if (name.find('\0') != std::string_view::npos) {
      package.error = "an inner package name holding a zero byte";
    }
    inner.push_back(std::move(package));
  }
  if (inner.empty()) {
    error = "a bundle without inner packages (no .apk entry)";
    return false;
  }
  std::sort(inner.begin(), inner.end(),
            [](const InnerPackage& a, const InnerPackage& b) { return a.name < b.name; });
  return refuseRepeatedNames(inner, error) && refuseSharedData(zip, inner, error);
}

}  // namespace kiln
