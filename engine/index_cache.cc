/*
 * Stores a record table and its rule index as one file, and maps that file back so that the arrays
 * view its bytes in place. One visiting order, that of visitTables, drives the layout, the writer
 * and the reader, so the three agree on which section belongs to which array. Writing computes the
 * offsets first, then emits header, section table, texts and arrays into a temporary that is
 * renamed into place. Reading checks the file's owner and mode, the header, the caller's binding
 * and the section layout before it hands out tables. Both directions need the same binding, made
 * from the database's digest and the passphrase.
 */
#include "engine/index_cache.h"

#include "base/hex.h"
#include "base/unique_fd.h"
#include "crypto/digest.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

constexpr char kMagic[8] = {'a', 'm', 's', 'i', 'd', 'x', '\0', '\1'};
// Stored in the writer's native order: a machine of the other byte order reads 0x04030201 and
// treats the cache as stale.
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr size_t kHeaderSize = 64;
constexpr size_t kSectionEntrySize = 16;
constexpr size_t kAlignment = 8;
// What a cache is bound to besides the database: the layout and the word size of the library
// that wrote it.
constexpr const char* kLayoutName = "amscan index cache";

// Copied to and from the file byte for byte, so the order and width of the fields are the format.
// 8 + 4 + 4 + 8 + 32 + 4 + 4 gives 64 bytes without padding, and the section table after it starts
// aligned.
struct Header {
  char magic[8];
  uint32_t layout;
  uint32_t byteOrder;
  uint64_t fileSize;
  uint8_t binding[32];
  uint32_t sectionCount;
  uint32_t zero;
};
static_assert(sizeof(Header) == kHeaderSize);

struct Section {
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(Section) == kSectionEntrySize);

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

DatabaseFileState stateOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t aligned(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// The object a visitor of the arrays walks; visitArrays is declared for building and reading, so
// the writer, which only reads, takes the tables as they are.
template <class T>
T& walked(const T& table) {
  return const_cast<T&>(table);
}

// The order of these visits is the order of the sections in the file. Changing it, or what either
// visitArrays visits, changes the format, so kIndexCacheLayout has to change too or older files
// are read with the wrong meaning.
template <class Visit>
void visitTables(RecordTable& records, RuleIndex& index, Visit& visit) {
  records.visitArrays(visit);
  index.visitArrays(visit);
}

// Counts the sections, and lays them out from `offset` on.
struct Layout {
  size_t offset = 0;
  std::vector<Section> sections;

  // A section of 5 bytes at offset 8 ends at 13, and the next begins at 16. An empty array still
  // gets an entry, which keeps the section count independent of the contents.
  void add(size_t length) {
    offset = aligned(offset);
    sections.push_back({offset, length});
    offset += length;
  }
  template <class T>
  void operator()(FlatArray<T>& array) {
    add(array.size() * sizeof(T));
  }
  void operator()(TextList& list) { add(list.size() * sizeof(TextRef)); }
  void operator()(bool&) { add(1); }
};

// Visits empty tables, since the number of sections depends on which arrays exist and not on what
// they hold.
size_t sectionCount() {
  RecordTable records;
  RuleIndex index;
  Layout layout;
  visitTables(records, index, layout);
  return layout.sections.size() + 1;  // the texts first
}

// A run of memory where texts of the index lie, and where it is written in the file.
struct Region {
  uintptr_t begin;
  size_t size;
  uint64_t fileOffset;
};

using Emit = std::function<bool(std::span<const uint8_t>)>;

// Writes the sections in the layout's order, each text translated to its offset in the file.
class Writer {
 public:
  Writer(const Emit& emit, std::vector<Region> regions, size_t at)
      : emit_(emit), regions_(std::move(regions)), at_(at) {
    // translate() searches the regions by binary search and needs them in address order.
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.begin < b.begin; });
  }

  bool ok() const { return ok_; }

  // Fills up to the next aligned offset with zeros, as Layout::add skips them: at 13 it writes
  // three bytes, at 16 none.
  void pad() {
    static constexpr uint8_t kZeros[kAlignment] = {};
    const size_t n = aligned(at_) - at_;
    put({kZeros, n});
  }
  // After a failure nothing more is emitted, so callers can go on visiting and ask ok() once at
  // the end.
  void put(std::span<const uint8_t> bytes) {
    if (!ok_ || bytes.empty()) return;
    ok_ = emit_(bytes);
    at_ += bytes.size();
  }
  template <class T>
  void operator()(FlatArray<T>& array) {
    pad();
    put(array.bytes());
  }
  void operator()(bool& value) {
    pad();
    const uint8_t byte = value ? 1 : 0;
    put({&byte, 1});
  }
  // The references hold memory addresses and can't be written as they are. They are translated
  // into a chunk of at most 4096, which bounds the extra memory for a long list; the second
  // condition writes out the last, shorter chunk.
  void operator()(TextList& list) {
    pad();
    std::vector<TextRef> chunk;
    chunk.reserve(std::min<size_t>(list.size(), 4096));
    for (size_t i = 0; i < list.size(); ++i) {
      chunk.push_back(translate(list.refs()[i]));
      if (chunk.size() == 4096 || i + 1 == list.size()) {
        put({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * sizeof(TextRef)});
        chunk.clear();
      }
    }
  }

 private:
  // Finds the last region that begins at or before the text, then moves the text by the same
  // distance into the file. With a region at address 1000, of 50 bytes, written at file offset
  // 400, a text at 1010 becomes offset 410.
  TextRef translate(const TextRef& ref) {
    if (ref.length == 0) return {};
    const auto it = std::upper_bound(
        regions_.begin(), regions_.end(), static_cast<uintptr_t>(ref.at()),
        [](uintptr_t at, const Region& r) { return at < r.begin; });
    if (it != regions_.begin()) {
      const Region& r = *(it - 1);
      const uintptr_t offset = static_cast<uintptr_t>(ref.at()) - r.begin;
      // Subtracting from the size, instead of adding offset and length, can't overflow; the first
      // test keeps the subtraction from wrapping.
      if (offset <= r.size && ref.length <= r.size - offset) {
        return TextRef::of(r.fileOffset + offset, ref.length);
      }
    }
    ok_ = false;  // a text the file would not hold
    return {};
  }

  const Emit& emit_;
  std::vector<Region> regions_;
  size_t at_;
  bool ok_ = true;
};

// Works in two passes: the first computes each offset, because the header and section table
// precede the data they describe, and the second emits the bytes in that same order. False means
// that emit failed or a text lay outside the known regions.
bool writeImage(const RecordTable& records, const RuleIndex& index, const Sha256Digest& binding,
                const Emit& emit) {
  RecordTable& table = walked(records);
  RuleIndex& rules = walked(index);
  std::vector<std::string_view> blocks;
  size_t textBytes = 0;
  index.texts().forEachBlock([&](std::string_view block) {
    blocks.push_back(block);
    textBytes += block.size();
  });
  Layout layout;
  layout.offset = kHeaderSize + kSectionEntrySize * sectionCount();
  // All text blocks together form section 0, however many there are, so the section count stays
  // fixed.
  layout.add(textBytes);
  visitTables(table, rules, layout);

  std::vector<Region> regions;
  // The blocks are written back to back without padding, so each begins in the file where the one
  // before it ends.
  uint64_t at = layout.sections[0].offset;
  for (const std::string_view block : blocks) {
    regions.push_back({reinterpret_cast<uintptr_t>(block.data()), block.size(), at});
    at += block.size();
  }
  // The arena is the third array of the records.
  regions.push_back({reinterpret_cast<uintptr_t>(records.arena().data()), records.arena().size(),
                     layout.sections[3].offset});

  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.layout = kIndexCacheLayout;
  header.byteOrder = kByteOrderMark;
  header.fileSize = layout.offset;
  std::memcpy(header.binding, binding.data(), binding.size());
  header.sectionCount = static_cast<uint32_t>(layout.sections.size());
  // Starting at 0 makes the writer's position equal to the file offset, so its padding falls where
  // the layout expects it.
  Writer writer(emit, std::move(regions), 0);
  writer.put({reinterpret_cast<const uint8_t*>(&header), sizeof header});
  writer.put({reinterpret_cast<const uint8_t*>(layout.sections.data()),
              layout.sections.size() * sizeof(Section)});
  writer.pad();
  for (const std::string_view block : blocks) {
    writer.put({reinterpret_cast<const uint8_t*>(block.data()), block.size()});
  }
  visitTables(table, rules, writer);
  return writer.ok();
}

// Sets each array to view its section of the image.
class Reader {
 public:
  Reader(std::span<const uint8_t> image, std::span<const Section> sections)
      : image_(image), sections_(sections) {}
  bool ok() const { return ok_; }

  template <class T>
  void operator()(FlatArray<T>& array) {
    // After a failure next() gives an empty span, so the array views no elements.
    const std::span<const uint8_t> bytes = next(sizeof(T));
    array.view(reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T));
  }
  void operator()(TextList& list) {
    (*this)(list.refs());
    // The references in the file count from the start of the image, so the image is the space they
    // are resolved in.
    list.setSpace({reinterpret_cast<uintptr_t>(image_.data()), image_.size()});
  }
  void operator()(bool& value) {
    const std::span<const uint8_t> bytes = next(1);
    if (bytes.size() != 1) ok_ = false;
    value = ok_ && bytes[0] != 0;
  }

 private:
  // Hands out the next section once it is aligned, lies inside the image and holds a whole number
  // of elements: 20 bytes fail for a width of 8. The first failure clears ok_ and ends the reading
  // for the arrays that follow.
  std::span<const uint8_t> next(size_t width) {
    if (!ok_ || next_ >= sections_.size()) {
      ok_ = false;
      return {};
    }
    const Section& s = sections_[next_++];
    if (s.offset % kAlignment != 0 || s.offset > image_.size() ||
        s.length > image_.size() - s.offset || s.length % width != 0) {
      ok_ = false;
      return {};
    }
    return image_.subspan(static_cast<size_t>(s.offset), static_cast<size_t>(s.length));
  }

  std::span<const uint8_t> image_;
  std::span<const Section> sections_;
  size_t next_ = 1;  // past the texts, which only the texts' offsets reach
  bool ok_ = true;
};

// Whether the sections follow one another as the writer lays them out, from the end of the
// section table to the end of the file.
bool laidOut(std::span<const Section> sections, size_t fileSize) {
  uint64_t at = kHeaderSize + kSectionEntrySize * sections.size();
  for (const Section& s : sections) {
    at = aligned(static_cast<size_t>(at));
    if (s.offset != at || at > fileSize || s.length > fileSize - at) return false;
    at += s.length;
  }
  return at == fileSize;
}

void sha256Update(Sha256& digest, const void* data, size_t size) {
  digest.update({static_cast<const uint8_t*>(data), size});
}

// A cache file's name, and the temporaries of its writers: "<name>.tmp.<pid>.<random>".
constexpr std::string_view kCachePrefix = "index-";
constexpr std::string_view kCacheSuffix = ".cache";
constexpr std::string_view kTemporaryInfix = ".cache.tmp.";
constexpr int64_t kUnusedSeconds = 30 * 24 * 3600;

// The pid of the writer of a temporary's name, or 0 when `name` is none.
pid_t temporaryWriter(std::string_view name) {
  const size_t at = name.find(kTemporaryInfix);
  if (name.substr(0, kCachePrefix.size()) != kCachePrefix || at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + kTemporaryInfix.size());
  pid_t pid = 0;
  size_t digits = 0;
  for (; digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
    pid = pid * 10 + (rest[digits] - '0');
  return digits > 0 && digits < rest.size() && rest[digits] == '.' ? pid : 0;
}

bool isCacheName(std::string_view name) {
  // Strictly longer, so that "index-.cache", with nothing between prefix and suffix, is no cache
  // name.
  return name.size() > kCachePrefix.size() + kCacheSuffix.size() &&
         name.substr(0, kCachePrefix.size()) == kCachePrefix &&
         name.substr(name.size() - kCacheSuffix.size()) == kCacheSuffix;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Removes temporaries whose writer is gone and caches unused for over 30 days, leaving other names
// alone. It is best effort: a directory that can't be opened or a file that can't be removed is
// passed over.
void pruneCacheDirectory(const std::string& directory) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = static_cast<const char*>(entry->d_name);
    struct stat info {};
    // Symbolic links are not followed, so a link is skipped as something other than a regular
    // file.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    bool stale = false;
    if (const pid_t writer = temporaryWriter(name); writer > 0) {
      // Signal 0 delivers nothing and merely tests whether the process exists. Another error, such
      // as EPERM for a process of another user, means it does exist, and the temporary stays.
      stale = ::kill(writer, 0) != 0 && errno == ESRCH;
    } else if (isCacheName(name)) {
      // Access times may not be updated on some mounts, so the later of access and modification
      // counts as the last use.
      const int64_t used = std::max(info.st_atim.tv_sec, info.st_mtim.tv_sec);
      stale = now.tv_sec - used > kUnusedSeconds;
    }
    if (stale) ::unlinkat(fd, entry->d_name, 0);
  }
}

MappedIndex::~MappedIndex() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

bool databaseFileState(const std::string& path, DatabaseFileState& state) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  state = stateOf(info);
  return true;
}

// The state is taken from the open descriptor before the first read, so digest and state concern
// the same file even if the path is replaced meanwhile. On false, state is left unchanged.
bool digestDatabaseFile(const std::string& path, DatabaseFileState& state, Sha256Digest& digest) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  Sha256 fileDigest;
  std::vector<uint8_t> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sha256Update(fileDigest, block.data(), static_cast<size_t>(got));
  }
  if (!fileDigest.finish(digest)) return false;
  state = stateOf(info);
  return true;
}

// The passphrase's length is hashed before its bytes, which marks where it ends and the file
// digest begins. The word size is included because a 32-bit and a 64-bit library may lay out the
// arrays differently.
Sha256Digest indexCacheBinding(const Sha256Digest& fileDigest, std::string_view passphrase) {
  Sha256Digest out{};
  Sha256 binding;
  const uint32_t words[] = {kIndexCacheLayout, static_cast<uint32_t>(sizeof(void*)),
                            static_cast<uint32_t>(passphrase.size())};
  sha256Update(binding, kLayoutName, std::strlen(kLayoutName) + 1);
  sha256Update(binding, words, sizeof words);
  sha256Update(binding, passphrase.data(), passphrase.size());
  sha256Update(binding, fileDigest.data(), fileDigest.size());
  if (!binding.finish(out)) {
    out.fill(0xFF);  // matches no cache: every one written binds a real digest
  }
  return out;
}

std::string indexCachePath(const std::string& directory, const std::string& databasePath) {
  std::string absolute = databasePath;
  // Different spellings of one path, or links to it, resolve to the same cache name. When
  // resolving fails, the path is used as given.
  if (char* resolved = ::realpath(databasePath.c_str(), nullptr)) {
    absolute = resolved;
    std::free(resolved);
  }
  Sha256Digest digest{};
  Sha256 pathDigest;
  sha256Update(pathDigest, absolute.data(), absolute.size());
  if (!pathDigest.finish(digest)) {
    digest.fill(0);
  }
  return directory + "/index-" + hexEncode(std::span<const uint8_t>(digest.data(), 16)) +
         ".cache";
}

bool prepareCacheDirectory(const std::string& directory) {
  if (directory.empty()) return false;
  // Each missing component is made 0700; an existing one is left as it is.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // 022 are the write bits of group and others: 0755 passes, 0775 does not.
  return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::unique_ptr<MappedIndex> readIndexImage(std::span<const uint8_t> image,
                                            const Sha256Digest& binding, CacheMiss& miss) {
  // The default for the plain returns below; the paths that mean something else set miss
  // themselves.
  miss = CacheMiss::kDamaged;
  if (image.size() < kHeaderSize || reinterpret_cast<uintptr_t>(image.data()) % kAlignment != 0) {
    return nullptr;
  }
  Header header{};
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return nullptr;
  // Compared before the sizes, so that a file of another layout or database counts as stale and
  // not as damaged.
  if (header.layout != kIndexCacheLayout || header.byteOrder != kByteOrderMark ||
      std::memcmp(header.binding, binding.data(), binding.size()) != 0) {
    miss = CacheMiss::kStale;
    return nullptr;
  }
  const size_t count = sectionCount();
  // Dividing the space after the header by the entry size shows that the whole section table is
  // present before it is viewed.
  if (header.fileSize != image.size() || header.sectionCount != count ||
      (image.size() - kHeaderSize) / kSectionEntrySize < count) {
    return nullptr;
  }
  const std::span<const Section> sections(
      reinterpret_cast<const Section*>(image.data() + kHeaderSize), count);
  if (!laidOut(sections, image.size())) return nullptr;
  std::unique_ptr<MappedIndex> mapped;
  try {
    mapped = std::make_unique<MappedIndex>();
  } catch (const std::bad_alloc&) {
    miss = CacheMiss::kNoMemory;
    return nullptr;
  }
  Reader reader(image, sections);
  visitTables(mapped->records, mapped->index, reader);
  // The sections being in bounds says nothing about their contents, so the index also checks
  // itself against the number of records.
  if (!reader.ok() || !mapped->index.valid(mapped->records.size())) return nullptr;
  miss = CacheMiss::kNone;
  return mapped;
}

std::unique_ptr<MappedIndex> readIndexCache(const std::string& path, const Sha256Digest& binding,
                                            CacheMiss& miss) {
  miss = CacheMiss::kAbsent;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a FIFO, which the S_ISREG test then turns away.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return nullptr;
  miss = CacheMiss::kUnsafe;
  // Any permission for group or others rejects the file: 0600 passes, 0644 does not.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return nullptr;
  }
  miss = CacheMiss::kDamaged;
  if (info.st_size < static_cast<off_t>(kHeaderSize) ||
      static_cast<uint64_t>(info.st_size) > SIZE_MAX) {
    return nullptr;
  }
  const auto size = static_cast<size_t>(info.st_size);
  // The mapping outlives the descriptor, which closes on return.
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return nullptr;
  const auto* data = static_cast<const uint8_t*>(at);
  std::unique_ptr<MappedIndex> mapped = readIndexImage({data, size}, binding, miss);
  if (!mapped) {
    ::munmap(at, size);
    return nullptr;
  }
  mapped->adopt(data, size);  // the tables view the mapping: it goes with them
  return mapped;
}

// When this returns false, image may hold the part emitted before the failure.
bool indexImage(const RecordTable& records, const RuleIndex& index, const Sha256Digest& binding,
                std::string& image) {
  image.clear();
  return writeImage(records, index, binding, [&image](std::span<const uint8_t> bytes) {
    image.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  });
}

// The image goes to a temporary beside the target and is renamed over it, so a reader opens either
// the former file or the complete new one. A mapping of the former file stays valid, since rename
// replaces the name and not the contents.
bool writeIndexCache(const std::string& path, const RecordTable& records, const RuleIndex& index,
                     const Sha256Digest& binding) {
  std::array<uint8_t, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return false;
  }
  const std::string temporary =
      path + ".tmp." + std::to_string(::getpid()) + "." + hexEncode(random);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return false;
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool written = ::fchmod(fd.get(), 0600) == 0;
  // Small pieces are gathered so that the file is written in large blocks.
  std::vector<uint8_t> buffer;
  buffer.reserve(1 << 20);
  const int out = fd.get();
  const auto flush = [&buffer, out] {
    const bool ok = writeAll(out, buffer);
    buffer.clear();
    return ok;
  };
  try {
    written = written && writeImage(records, index, binding, [&](std::span<const uint8_t> bytes) {
                // Flushing first keeps the bytes in order, also when the next line writes a large
                // piece directly. The buffer never outgrows its reserved capacity.
                if (buffer.size() + bytes.size() > buffer.capacity() && !flush()) return false;
                if (bytes.size() >= buffer.capacity()) return writeAll(out, bytes);
                buffer.insert(buffer.end(), bytes.begin(), bytes.end());
                return true;
              });
    written = written && flush();
  } catch (const std::bad_alloc&) {
    written = false;
  }
  // close() stands first so that it runs even after a failed write, and its own error counts as a
  // failure too.
  written = fd.close() && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  pruneCacheDirectory(slash == std::string::npos ? "." : path.substr(0, slash));
  return true;
}

}  // namespace kiln
