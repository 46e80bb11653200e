#include "apk/zip_reader.h"

#define ZLIB_CONST
#include "apk/mapping_pool.h"
#include "apk/zip_format.h"
#include "base/le_reader.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace kiln {

namespace zf = zip_format;

namespace {

// Java's String.hashCode over the raw name bytes, each taken as a signed 8-bit value.
uint32_t nameHash(const uint8_t* name, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(name[i])));
  }
  return h;
}

int32_t tableSizeFor(int32_t entryCount) {
  const int32_t wanted = entryCount * 4 / 3 + 1;
  int32_t size = 1;
  while (size < wanted) size <<= 1;
  return size;
}

// The first empty slot at or after a slot, in probe order. next[i] points at a slot no further
// than the first empty one from i on (every slot between is taken); path halving keeps later
// searches short, so filling the table costs near-linear time even when every name lands in one
// cluster. The slots chosen are exactly those linear probing would choose.
class FreeSlots {
 public:
  bool init(uint32_t size) {
    next_.reset(new (std::nothrow) uint32_t[size]);
    if (!next_) return false;
    for (uint32_t i = 0; i < size; ++i) next_[i] = i;
    mask_ = size - 1;
    return true;
  }
  // The table always keeps an empty slot, so the walk ends.
  uint32_t firstFreeFrom(uint32_t slot) {
    while (next_[slot] != slot) {
      next_[slot] = next_[next_[slot]];
      slot = next_[slot];
    }
    return slot;
  }
  void take(uint32_t slot) { next_[slot] = (slot + 1) & mask_; }

 private:
  std::unique_ptr<uint32_t[]> next_;
  uint32_t mask_ = 0;
};

class InflateGuard {
 public:
  explicit InflateGuard(z_stream& stream) : stream_(stream) {}
  ~InflateGuard() { inflateEnd(&stream_); }
  InflateGuard(const InflateGuard&) = delete;
  InflateGuard& operator=(const InflateGuard&) = delete;

 private:
  z_stream& stream_;
};

// Feeds an inflate stream with an entry's compressed bytes, one chunk read at a time.
class InflateInput {
 public:
  InflateInput(const FileReader& file, uint64_t offset, uint32_t length, size_t chunk)
      : file_(file), offset_(offset), left_(length), chunk_(std::min<size_t>(chunk, length)) {}

  bool init() {
    if (chunk_ == 0) return true;
    buffer_.reset(new (std::nothrow) uint8_t[chunk_]);
    return buffer_ != nullptr;
  }

  // Reads the next chunk once the stream has used up the one before. false when a read fails.
  bool refill(z_stream& stream) {
    if (stream.avail_in > 0 || left_ == 0) return true;
    const size_t n = std::min<size_t>(chunk_, left_);
    if (!file_.read(offset_, {buffer_.get(), n})) return false;
    offset_ += n;
    left_ -= static_cast<uint32_t>(n);
    stream.next_in = buffer_.get();
    stream.avail_in = static_cast<uInt>(n);
    return true;
  }

 private:
  const FileReader& file_;
  uint64_t offset_;
  uint32_t left_;
  size_t chunk_;
  std::unique_ptr<uint8_t[]> buffer_;
};

// Compressed bytes read at once: large enough that a read costs little next to inflating it, small
// enough for the allocator to reuse (no fresh pages for every entry).
constexpr size_t kInflateChunk = 64 * 1024;
// What a peek at the first bytes of an entry reads at once.
constexpr size_t kPeekChunk = 4096;

}  // namespace

ZipStatus zipStatusOf(const FileStatus& file) {
  ZipCode code = ZipCode::kOk;
  switch (file.code()) {
    case FileCode::kOk:
      return {};
    case FileCode::kCannotOpen:
      code = ZipCode::kCannotOpen;
      break;
    case FileCode::kNotRegular:
      code = ZipCode::kNotRegular;
      break;
    case FileCode::kUnreadable:
      code = ZipCode::kUnreadable;
      break;
    case FileCode::kShrank:
      code = ZipCode::kShrank;
      break;
    case FileCode::kReadError:
      code = ZipCode::kReadError;
      break;
  }
  return {code, file.message(), file.systemError()};
}

int zipResult(const ZipStatus& status) {
  switch (status.code()) {
    case ZipCode::kOk:
      return kZipOk;
    case ZipCode::kCannotOpen:
      return status.systemError() > 0 ? status.systemError() : kZipFailed;
    case ZipCode::kEntriesLimit:
      return kZipLimitReached;
    case ZipCode::kDirectoryLimit:
      return kZipDirectoryLimitReached;
    case ZipCode::kNotRegular:
    case ZipCode::kUnreadable:
    case ZipCode::kShrank:
    case ZipCode::kReadError:
    case ZipCode::kNotAZip:
    case ZipCode::kNoMemory:
      return kZipFailed;
  }
  return kZipFailed;
}

int ZipReader::open(const char* path) {
  close();
  openStatus_ = opened(file_.open(path));
  return zipResult(openStatus_);
}

int ZipReader::openFd(int fd) {
  close();
  openStatus_ = opened(file_.open(fd));
  return zipResult(openStatus_);
}

ZipStatus ZipReader::opened(const FileStatus& file) {
  ZipStatus status = zipStatusOf(file);
  if (status.ok() && file_.size() < zf::kEndFixedSize) {
    status = ZipStatus(ZipCode::kNotAZip, "shorter than an end of central directory record");
  }
  if (status.ok()) status = parseCentralDirectory();
  if (!status.ok()) close();
  return status;
}

// Every failed read ends the parse at once, so when one failed it is the cause.
ZipStatus ZipReader::malformed(const char* why) const {
  if (!file_.readStatus().ok()) return zipStatusOf(file_.readStatus());
  return {ZipCode::kNotAZip, why};
}

const std::string& ZipReader::openFailure() const {
  static const std::string kNone;
  switch (openStatus_.code()) {
    case ZipCode::kNotRegular:
    case ZipCode::kShrank:
    case ZipCode::kReadError:
      return openStatus_.message();
    case ZipCode::kOk:
    case ZipCode::kCannotOpen:
    case ZipCode::kUnreadable:
    case ZipCode::kNotAZip:
    case ZipCode::kEntriesLimit:
    case ZipCode::kDirectoryLimit:
    case ZipCode::kNoMemory:
      return kNone;
  }
  return kNone;
}

void ZipReader::close() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
  decompressor_ = nullptr;
  file_.close();
  openStatus_ = ZipStatus();
  directory_.reset();
  directoryLength_ = 0;
  slots_.reset();
  entryCount_ = -1;
  hashSize_ = -1;
  centralDirectoryOffset_ = 0;
  recordsPastCount_ = false;
}

// The record nearest to the end wins, wherever it is in the searched tail (a comment may hold
// anything), so the search goes backwards a chunk at a time. A comment is at most 65535 bytes, so
// the default search stops there: a large file without a record is refused after one short read
// of its tail, not after reading all of it.
bool ZipReader::findEndRecord(uint32_t& eocdOffset) const {
  // Small: the record nearly always ends the file, and a scan reads this tail of every package.
  constexpr size_t kChunk = 8 * 1024;
  std::array<uint8_t, kChunk> chunk;
  const uint64_t size = file_.size();
  // Candidates lie in [first, last]; each needs its four signature bytes.
  const uint64_t first = size > maxEndSearchBytes_ ? size - maxEndSearchBytes_ : 0;
  uint64_t last = size - zf::kEndFixedSize;
  if (first > last) return false;
  for (;;) {
    const uint64_t end = last + 4;
    const uint64_t begin = end - first > kChunk ? end - kChunk : first;
    const std::span<uint8_t> bytes(chunk.data(), static_cast<size_t>(end - begin));
    if (!file_.read(begin, bytes)) return false;
    const LeReader in(bytes);
    for (uint64_t pos = last;; --pos) {
      uint32_t word = 0;
      const size_t at = static_cast<size_t>(pos - begin);
      if (bytes[at] == 'P' && in.u32(at, word) && word == zf::kEndSignature) {
        eocdOffset = static_cast<uint32_t>(pos);
        return true;
      }
      if (pos == begin) break;
    }
    if (begin == first) return false;
    last = begin - 1;
  }
}

// The walk reads only what lies between the directory offset and the end record, and the end
// record itself (a look past the last counted record may reach into it).
ZipStatus ZipReader::readDirectory(uint32_t cdOffset, uint32_t eocdOffset) {
  const uint64_t length = static_cast<uint64_t>(eocdOffset) + zf::kEndFixedSize - cdOffset;
  if (length > maxDirectoryBytes_) {
    return {ZipCode::kDirectoryLimit, "central directory of " + std::to_string(length) +
                                          " bytes above the limit of " +
                                          std::to_string(maxDirectoryBytes_)};
  }
  directory_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (!directory_) return {ZipCode::kNoMemory, "no memory for the central directory"};
  directoryLength_ = static_cast<uint32_t>(length);
  if (!file_.read(cdOffset, {directory_.get(), directoryLength_})) {
    return malformed("central directory unreadable");
  }
  return {};
}

ZipStatus ZipReader::parseCentralDirectory() {
  uint32_t word = 0;
  if (!LeReader(file_.window(0, 4)).u32(0, word) || word != zf::kLocalSignature) {
    return malformed("no local header at the start");
  }

  uint32_t eocdOffset = 0;
  if (!findEndRecord(eocdOffset)) return malformed("no end of central directory record");
  const LeReader end(file_.window(eocdOffset, zf::kEndFixedSize));
  uint16_t count = 0;
  uint32_t cdOffset = 0;
  if (!end.u16(zf::kEndEntryCount, count) || !end.u32(zf::kEndDirectoryOffset, cdOffset))
    return malformed("end of central directory record unreadable");
  if (count == 0) return malformed("no entries");
  if (cdOffset >= file_.size()) return malformed("central directory offset past the end");
  if (count > maxEntries_) {
    return {ZipCode::kEntriesLimit,
            std::to_string(count) + " entries above the limit of " + std::to_string(maxEntries_)};
  }
  // A directory that starts past its end record cannot hold one record before it.
  if (cdOffset > eocdOffset) return malformed("central directory after its end record");
  if (ZipStatus read = readDirectory(cdOffset, eocdOffset); !read.ok()) return read;

  entryCount_ = count;
  hashSize_ = tableSizeFor(entryCount_);
  slots_.reset(new (std::nothrow) ZipHashSlot[static_cast<size_t>(hashSize_)]());
  FreeSlots free;
  if (!slots_ || !free.init(static_cast<uint32_t>(hashSize_))) {
    return {ZipCode::kNoMemory, "no memory for the entry table"};
  }
  centralDirectoryOffset_ = cdOffset;

  // Positions in the directory buffer; the end record starts at `limit`.
  const LeReader in({directory_.get(), directoryLength_});
  const uint64_t limit = eocdOffset - cdOffset;
  const uint32_t mask = static_cast<uint32_t>(hashSize_) - 1;
  uint64_t p = 0;
  for (int32_t i = 0; i < entryCount_; ++i) {
    uint16_t nameLength = 0, extraLength = 0, commentLength = 0;
    uint32_t localOffset = 0;
    if (!in.has(p, zf::kCentralFixedSize)) return malformed("central record cut short");
    if (!in.u32(p, word) || word != zf::kCentralSignature) {
      return malformed("central record signature missing");
    }
    in.u16(p + zf::kCentralNameLength, nameLength);
    in.u16(p + zf::kCentralExtraLength, extraLength);
    in.u16(p + zf::kCentralCommentLength, commentLength);
    in.u32(p + zf::kCentralLocalOffset, localOffset);
    if (localOffset > eocdOffset) return malformed("local header offset past the directory");
    const uint64_t next = p + zf::kCentralFixedSize + nameLength + extraLength + commentLength;
    if (next > limit) return malformed("central record runs into the end record");

    const uint8_t* name = directory_.get() + p + zf::kCentralFixedSize;
    const uint32_t slot = free.firstFreeFrom(nameHash(name, nameLength) & mask);
    free.take(slot);
    slots_[slot].name = name;
    slots_[slot].nameLength = nameLength;

    if (!LeReader(file_.window(localOffset, 4)).u32(0, word) || word != zf::kLocalSignature) {
      return malformed("local header signature missing");
    }
    p = next;
  }
  // Records past the announced count are not read (the count of the end record decides, as on
  // the device), but a directory that holds more than it announces is worth saying so.
  recordsPastCount_ = p < limit && in.u32(p, word) && word == zf::kCentralSignature;
  return {};
}

ZipEntryHandle ZipReader::findEntry(std::string_view name) const {
  if (hashSize_ <= 0 || !slots_) return kNoZipEntry;
  name = name.substr(0, name.find('\0'));
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const uint32_t mask = static_cast<uint32_t>(hashSize_) - 1;
  for (uint32_t slot = nameHash(bytes, name.size()) & mask; slots_[slot].name != nullptr;
       slot = (slot + 1) & mask) {
    const ZipHashSlot& s = slots_[slot];
    if (s.nameLength == name.size() && std::memcmp(s.name, bytes, name.size()) == 0) {
      return static_cast<ZipEntryHandle>(slot) + kZipHandleBase;
    }
  }
  return kNoZipEntry;
}

ZipEntryHandle ZipReader::findEntryByPrefixAndInfix(std::string_view prefix,
                                                    std::string_view infix) const {
  for (int32_t slot = 0; slots_ && slot < hashSize_; ++slot) {
    const ZipHashSlot& s = slots_[slot];
    if (s.name == nullptr) continue;
    const std::string_view name(reinterpret_cast<const char*>(s.name), s.nameLength);
    if (name.starts_with(prefix) && name.find(infix) != std::string_view::npos) {
      return slot + kZipHandleBase;
    }
  }
  return kNoZipEntry;
}

std::vector<ZipEntryHandle> ZipReader::entriesWithPrefix(std::string_view prefix) const {
  std::vector<ZipEntryHandle> handles;
  for (int32_t slot = 0; slots_ && slot < hashSize_; ++slot) {
    const ZipHashSlot& s = slots_[slot];
    if (s.name == nullptr) continue;
    if (std::string_view(reinterpret_cast<const char*>(s.name), s.nameLength).starts_with(prefix)) {
      handles.push_back(slot + kZipHandleBase);
    }
  }
  return handles;
}

int32_t ZipReader::slotIndex(ZipEntryHandle handle) const {
  if (!slots_ || handle < kZipHandleBase) return -1;
  const int32_t index = handle - kZipHandleBase;
  if (index >= hashSize_ || slots_[index].name == nullptr) return -1;
  return index;
}

std::string_view ZipReader::entryName(ZipEntryHandle handle) const {
  const int32_t index = slotIndex(handle);
  if (index < 0) return {};
  return {reinterpret_cast<const char*>(slots_[index].name), slots_[index].nameLength};
}

bool ZipReader::getEntryInfo(ZipEntryHandle handle, uint16_t* method, uint32_t* uncompressedLength,
                             uint32_t* compressedLength, uint32_t* dataOffset,
                             uint32_t* crc32) const {
  const int32_t index = slotIndex(handle);
  if (index < 0) return false;
  const LeReader in({directory_.get(), directoryLength_});
  const size_t record =
      static_cast<size_t>(slots_[index].name - directory_.get()) - zf::kCentralFixedSize;
  uint16_t entryMethod = 0;
  uint32_t crc = 0, compressed = 0, uncompressed = 0, localOffset = 0;
  in.u16(record + zf::kCentralMethod, entryMethod);
  in.u32(record + zf::kCentralCrc, crc);
  in.u32(record + zf::kCentralCompressedSize, compressed);
  in.u32(record + zf::kCentralUncompressedSize, uncompressed);
  in.u32(record + zf::kCentralLocalOffset, localOffset);
  if (method) *method = entryMethod;
  if (crc32) *crc32 = crc;

  const uint64_t length = file_.size();
  if (static_cast<uint64_t>(localOffset) + zf::kLocalFixedSize >= length) return false;
  const LeReader local(file_.window(localOffset, zf::kLocalFixedSize));
  uint16_t localName = 0, localExtra = 0;
  if (!local.u16(zf::kLocalNameLength, localName) || !local.u16(zf::kLocalExtraLength, localExtra))
    return false;
  const uint64_t data =
      static_cast<uint64_t>(localOffset) + zf::kLocalFixedSize + localName + localExtra;
  if (data >= length) return false;

  if (compressedLength) {
    if (compressed > INT32_MAX || compressed + data >= length) return false;
    *compressedLength = compressed;
  }
  if (uncompressedLength) {
    if (uncompressed > INT32_MAX) return false;
    if (entryMethod == zf::kMethodStored && uncompressed + data >= length) return false;
    *uncompressedLength = uncompressed;
  }
  if (dataOffset) *dataOffset = static_cast<uint32_t>(data);
  return true;
}

int ZipReader::extractToMemory(ZipEntryHandle handle, std::span<uint8_t> buffer,
                               bool unknownAsStored) const {
  uint16_t method = 0;
  uint32_t uncompressed = 0, compressed = 0, data = 0;
  if (!getEntryInfo(handle, &method, &uncompressed, &compressed, &data, nullptr)) return kZipFailed;
  if (buffer.size() < uncompressed) return kZipFailed;
  const bool copy =
      method == zf::kMethodStored || (unknownAsStored && method != zf::kMethodDeflated);
  if (copy) {
    // getEntryInfo bounds the stored case; an unknown method read as stored gets the same test.
    if (static_cast<uint64_t>(data) + uncompressed >= file_.size()) return kZipFailed;
    if (!file_.read(data, buffer.first(uncompressed))) return kZipFailed;
    return static_cast<int>(uncompressed);
  }
  return inflateEntry(data, compressed, uncompressed, buffer);
}

int ZipReader::peekEntry(ZipEntryHandle handle, std::span<uint8_t> prefix,
                         bool unknownAsStored) const {
  uint16_t method = 0;
  uint32_t uncompressed = 0, compressed = 0, data = 0;
  if (!getEntryInfo(handle, &method, &uncompressed, &compressed, &data, nullptr)) return kZipFailed;
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(prefix.size(), uncompressed));
  const bool copy =
      method == zf::kMethodStored || (unknownAsStored && method != zf::kMethodDeflated);
  if (copy) {
    if (static_cast<uint64_t>(data) + uncompressed >= file_.size()) return kZipFailed;
    if (!file_.read(data, prefix.first(wanted))) return kZipFailed;
    return static_cast<int>(wanted);
  }
  InflateInput input(file_, data, compressed, kPeekChunk);
  if (!input.init()) return kZipFailed;
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  stream.next_out = prefix.data();
  stream.avail_out = wanted;
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return kZipFailed;
  InflateGuard guard(stream);
  int rc = Z_OK;
  while (stream.avail_out > 0 && rc == Z_OK) {
    if (!input.refill(stream)) return kZipFailed;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return kZipFailed;
  }
  return static_cast<int>(wanted - stream.avail_out);
}

// A stream that inflates to exactly its recorded size is inflated whole by libdeflate, from its
// compressed bytes straight into the caller's buffer. Anything else (data that does not inflate,
// more or less output than recorded, compressed bytes that cannot be read, no memory) is left to
// the chunked zlib inflater below, whose answer was always the result: only a success is taken
// from libdeflate. Compressed bytes past what a stream of that size could need (stored blocks
// and an eighth more, as fixed codes can take) mean a lying size; they are not read at once.
bool ZipReader::inflateWhole(uint32_t dataOffset, uint32_t compressedLength,
                             uint32_t uncompressedLength, std::span<uint8_t> buffer) const {
  const uint64_t most = uint64_t{uncompressedLength} + uncompressedLength / 8 + 1024;
  if (compressedLength == 0 || compressedLength > most) return false;
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  if (decompressor_ == nullptr) return false;
  // The thread's kept mappings hold the compressed bytes too: a large entry's would otherwise
  // fault in fresh pages at every scan.
  PooledMapping compressed;
  if (!compressed.obtain(compressedLength)) return false;
  const std::span<uint8_t> input = compressed.writableBytes();
  if (!file_.read(dataOffset, input)) return false;
  size_t produced = 0;
  const libdeflate_result rc = libdeflate_deflate_decompress(
      decompressor_, input.data(), input.size(), buffer.data(), uncompressedLength, &produced);
  return rc == LIBDEFLATE_SUCCESS && produced == uncompressedLength;
}

int ZipReader::inflateEntry(uint32_t dataOffset, uint32_t compressedLength,
                            uint32_t uncompressedLength, std::span<uint8_t> buffer) const {
  if (inflateWhole(dataOffset, compressedLength, uncompressedLength, buffer)) {
    return static_cast<int>(uncompressedLength);
  }
  InflateInput input(file_, dataOffset, compressedLength, kInflateChunk);
  if (!input.init()) return kZipFailed;
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  stream.data_type = Z_UNKNOWN;
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return kZipFailed;
  InflateGuard guard(stream);

  uint8_t chunk[32768];
  uint64_t produced = 0;
  size_t written = 0;
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    int rc = Z_OK;
    // Fill the chunk completely unless the stream ends first.
    while (stream.avail_out > 0 && rc == Z_OK) {
      if (!input.refill(stream)) return kZipFailed;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return kZipFailed;
    }
    const size_t have = sizeof(chunk) - stream.avail_out;
    const size_t room = uncompressedLength - written;
    const size_t take = have < room ? have : room;
    if (take > 0) std::memcpy(buffer.data() + written, chunk, take);
    written += take;
    produced += have;
    // More output than recorded can only fail; stop instead of inflating a bomb to its end.
    if (produced > uncompressedLength) return kZipFailed;
    if (rc == Z_STREAM_END) break;
  }
  return produced == uncompressedLength ? static_cast<int>(uncompressedLength) : kZipFailed;
}

}  // namespace kiln
