#include "database/amf_database.h"

#include "base/bytes.h"
#include "base/hex.h"
#include "base/little_endian.h"
#include "base/unique_fd.h"
#include "codec/uni_attribute.h"
#include "crypto/block_cipher.h"
#include "database/amf_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>

namespace kiln {
namespace {

constexpr const char* kBodyKey = "amf";

// Writes like MalwareData without copying the records of the database being saved.
struct MalwareDataView {
  static constexpr const char* kTypeName = MalwareData::kTypeName;
  const std::vector<MalwareRecord>* records = nullptr;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, *self.records, kRequired);
  }
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int32_t loadInt32(const uint8_t* p) { return static_cast<int32_t>(loadLe32(p)); }

void storeInt32(uint8_t* p, int32_t value) { storeLe32(p, static_cast<uint32_t>(value)); }

using HeaderBytes = std::array<uint8_t, amf_format::kHeaderSize>;

std::string headerBytes(const AmfHeader& header) {
  HeaderBytes out{};
  std::memcpy(&out[amf_format::kMagicOffset], header.magic.data(), amf_format::kMagicSize);
  storeInt32(&out[amf_format::kFormatVersionOffset], header.formatVersion);
  std::memcpy(&out[amf_format::kReservedOffset], header.reserved.data(), amf_format::kReservedSize);
  storeInt32(&out[amf_format::kDataVersionOffset], header.dataVersion);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Opens a database file for stdio reading without blocking on a FIFO planted at its name (fstat
// refuses it next). Null with errno set when it cannot be opened.
FILE* openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

// The errno of a failed stdio read, or 0 when the file merely ended early.
int readError(FILE* file) { return std::ferror(file) != 0 ? errno : 0; }

// Reads the header and the whole body after it. The size comes from the file system, and only a
// regular file has one worth trusting (a directory reports a meaningless size); a body larger
// than the cipher can frame is refused before anything is allocated.
DbLoadResult readFile(FILE* file, HeaderBytes& header, std::string& body) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) return DbLoadResult(DbLoadError::kReadFailed, errno);
  if (!S_ISREG(info.st_mode)) return DbLoadResult(DbLoadError::kNotRegularFile);
  if (info.st_size <= static_cast<off_t>(amf_format::kHeaderSize)) {
    return DbLoadResult(DbLoadError::kNoBody);
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size - amf_format::kHeaderSize > kMaxCipherPlainLength + 8) {
    return DbLoadResult(DbLoadError::kTooLarge);
  }
  const auto bodySize = static_cast<size_t>(size - amf_format::kHeaderSize);
  if (std::fread(header.data(), 1, header.size(), file) != header.size()) {
    return DbLoadResult(DbLoadError::kReadFailed, readError(file));
  }
  body.resize(bodySize);
  if (std::fread(body.data(), 1, bodySize, file) != bodySize) {
    return DbLoadResult(DbLoadError::kReadFailed, readError(file));
  }
  return {};
}

// A body that does not load is "not a database" when the magic is not ours either.
DbLoadResult bodyFailure(const uint8_t* header, DbLoadError error) {
  const bool amf = std::memcmp(header + amf_format::kMagicOffset, AmfHeader{}.magic.data(),
                               amf_format::kMagicSize) == 0;
  return DbLoadResult(amf ? error : DbLoadError::kNotADatabase);
}

// Deciphers `body` where it stands and cuts it to the plaintext. False when the block does not
// decipher or frames no bytes at all; `body` then holds no plaintext.
bool decipherInPlace(std::string& body, std::string_view passphrase) {
  if (body.empty()) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(body.data());
  const int length =
      decipherBlock(bytes, body.size(), reinterpret_cast<const uint8_t*>(passphrase.data()),
                    passphrase.size(), bytes, body.size());
  if (length <= 0) return false;
  body.resize(static_cast<size_t>(length));
  return true;
}

// Decodes the plain body into `records`. When `owned` is given it is the body, released once the
// packet holds its copy of the value, so that only one copy of the bytes is alive while the records
// grow.
int decodeBody(std::string_view body, std::string* owned, std::vector<MalwareRecord>& records) {
  try {
    UniAttribute packet;
    packet.decode(asBytes(body));
    if (owned != nullptr) std::string().swap(*owned);
    MalwareData data;
    packet.get(kBodyKey, data);
    records = std::move(data.records);
    return kDbOk;
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the body: the caller tells it apart
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

// Deciphers `body` (the enciphered bytes after the 28 at `header`) in place and hands it to
// `decode`; the body is used up either way.
DbLoadResult loadBody(const uint8_t* header, std::string& body, std::string_view passphrase,
                      const BodyDecoder& decode) {
  if (!decipherInPlace(body, passphrase)) return bodyFailure(header, DbLoadError::kDoesNotDecipher);
  if (decode(body) != kDbOk) return bodyFailure(header, DbLoadError::kBodyDoesNotDecode);
  return {};
}

constexpr const char* kTemporaryInfix = ".tmp.";

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name no other user can guess ahead of the save: eight random bytes in hex.
bool randomSuffix(std::string& out) {
  std::array<uint8_t, 8> bytes{};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  out = hexEncode(bytes);
  return true;
}

// Creates a new file beside `path`, "<path>.tmp.<pid>.<random>", with the permissions fopen
// would give it (0666 less the umask). O_EXCL | O_NOFOLLOW: a file or link planted at the name is
// never written through. Returns the descriptor, or -1.
int createTemporary(const std::string& path, std::string& tempPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    if (!randomSuffix(suffix)) return -1;
    tempPath = path + kTemporaryInfix + std::to_string(::getpid()) + "." + suffix;
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A replaced database keeps the permission bits it had.
bool keepMode(int fd, const std::string& path) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) return errno == ENOENT;
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Makes the rename itself durable. Best effort: a directory that cannot be opened for reading
// still received the new file.
void syncDirectory(const std::string& path) {
  const UniqueFd fd(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

int writeTemporary(int fd, const std::string& path, const AmfHeader& header,
                   std::span<const uint8_t> cipher) {
  if (!keepMode(fd, path)) return kDbFailed;
  if (!writeAll(fd, asBytes(headerBytes(header))) || !writeAll(fd, cipher)) return kDbFailed;
  if (::fsync(fd) != 0) return kDbFailed;
  return kDbOk;
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pid in "<base>.tmp.<pid>.<random>", or 0 when `name` is no temporary of `base`.
pid_t temporaryOwner(std::string_view name, const std::string& base) {
  std::string prefix = base + kTemporaryInfix;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void removeStaleTemporaries(const std::string& path) {
  std::string directory = directoryOf(path);
  std::string base = baseNameOf(path);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = static_cast<const char*>(entry->d_name);
    pid_t owner = temporaryOwner(name, base);
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::unlink((directory + "/" + std::string(name)).c_str());
  }
}

int encodeDatabaseBody(const std::vector<MalwareRecord>& records, std::string& body) {
  try {
    MalwareDataView data{&records};
    UniAttribute packet;
    packet.put(kBodyKey, data);
    Bytes bytes = packet.encode();
    body.assign(bytes.begin(), bytes.end());
    return kDbOk;
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

int decodeDatabaseBody(std::string_view body, std::vector<MalwareRecord>& records) {
  return decodeBody(body, nullptr, records);
}

BodyDecoder recordsDecoder(std::vector<MalwareRecord>& records) {
  return [&records](std::string& body) {
    const std::string_view plain = body;
    return decodeBody(plain, &body, records);
  };
}

DbLoadResult parseDatabaseFile(std::span<const uint8_t> file, std::string_view passphrase,
                               const BodyDecoder& decode) {
  if (file.size() <= amf_format::kHeaderSize) return DbLoadResult(DbLoadError::kNoBody);
  try {
    std::string body(reinterpret_cast<const char*>(file.data()) + amf_format::kHeaderSize,
                     file.size() - amf_format::kHeaderSize);
    return loadBody(file.data(), body, passphrase, decode);
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  } catch (const std::exception&) {
    return DbLoadResult(DbLoadError::kTooLarge);  // a length the library refuses
  }
}

DbLoadResult parseDatabaseFile(std::span<const uint8_t> file, std::string_view passphrase,
                               std::vector<MalwareRecord>& records) {
  return parseDatabaseFile(file, passphrase, recordsDecoder(records));
}

int readAmfHeader(const std::string& path, int32_t& dataVersion, int32_t& formatVersion) {
  File file(openForReading(path));
  if (!file) return kDbCannotOpen;
  HeaderBytes header{};
  if (std::fread(header.data(), 1, header.size(), file.get()) != header.size()) return kDbFailed;
  formatVersion = loadInt32(&header[amf_format::kFormatVersionOffset]);
  dataVersion = loadInt32(&header[amf_format::kDataVersionOffset]);
  return kDbOk;
}

const char* dbLoadErrorText(DbLoadError error) {
  switch (error) {
    case DbLoadError::kNone:
      return "loaded";
    case DbLoadError::kCannotOpen:
      return "cannot be opened";
    case DbLoadError::kReadFailed:
      return "cannot be read";
    case DbLoadError::kNotRegularFile:
      return "not a regular file";
    case DbLoadError::kNotADatabase:
      return "not a database";
    case DbLoadError::kNoBody:
      return "no body after the header";
    case DbLoadError::kTooLarge:
      return "too large to be a database";
    case DbLoadError::kNoMemory:
      return "not enough memory to load it";
    case DbLoadError::kDoesNotDecipher:
      return "does not decipher (another pass phrase, or damage)";
    case DbLoadError::kBodyDoesNotDecode:
      return "does not decode";
    case DbLoadError::kSignatureRefused:
      return "its signature does not check out";
  }
  return "unknown";
}

int DbLoadResult::code() const {
  if (ok()) return kDbOk;
  return error_ == DbLoadError::kCannotOpen ? kDbCannotOpen : kDbFailed;
}

DbLoadResult loadDatabaseBody(const std::string& path, std::string_view passphrase,
                              const BodyDecoder& decode) {
  File file(openForReading(path));
  if (!file) return DbLoadResult(DbLoadError::kCannotOpen, errno);
  try {
    HeaderBytes header{};
    std::string body;
    if (const DbLoadResult read = readFile(file.get(), header, body); !read.ok()) return read;
    file.reset();
    return loadBody(header.data(), body, passphrase, decode);
  } catch (const std::bad_alloc&) {
    // Memory short: no fault of the file, which an update must then leave alone.
    return DbLoadResult(DbLoadError::kNoMemory);
  } catch (const std::exception&) {
    return DbLoadResult(DbLoadError::kTooLarge);  // a length the library refuses
  }
}

DbLoadResult loadDatabase(AmfDatabase& db, std::string_view passphrase) {
  return loadDatabaseBody(db.path, passphrase, recordsDecoder(db.records));
}

int saveDatabase(const AmfDatabase& db, std::string_view passphrase) {
  std::string cipher;
  try {
    std::string plain;
    if (encodeDatabaseBody(db.records, plain) != kDbOk) return kDbFailed;
    cipher = encipherString(plain, passphrase);
  } catch (const std::exception&) {
    return kDbFailed;
  }
  if (cipher.empty()) return kDbFailed;  // a body the cipher cannot frame; nothing touched
  return writeDatabaseFile(db.path, db.header, asBytes(cipher));
}

int writeDatabaseFile(const std::string& path, const AmfHeader& header,
                      std::span<const uint8_t> cipher) {
  std::string tempPath;
  UniqueFd fd(createTemporary(path, tempPath));
  if (!fd.valid()) return kDbCannotOpen;
  int result = kDbFailed;
  try {
    result = writeTemporary(fd.get(), path, header, cipher);
  } catch (const std::exception&) {
    result = kDbFailed;
  }
  if (!fd.close() && result == kDbOk) result = kDbFailed;
  if (result == kDbOk && std::rename(tempPath.c_str(), path.c_str()) != 0) result = kDbFailed;
  if (result != kDbOk) {
    ::unlink(tempPath.c_str());
    return result;
  }
  syncDirectory(path);
  return kDbOk;
}

}  // namespace kiln
