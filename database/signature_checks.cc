#include "database/signature_checks.h"

#include "database/amf_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace kiln {
namespace {

SignatureCheck passed() {
  SignatureCheck check;
  check.code = kSignatureValid;
  return check;
}

enum class SigFile { kAbsent, kRead, kUnreadable };

// Reads at most one byte more than a record holds, so an oversized file shows as malformed.
SigFile readSignatureFile(const std::string& path, Bytes& record) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SigFile::kAbsent : SigFile::kUnreadable;
  record.assign(kSignatureRecordSize + 1, 0);
  size_t done = 0;
  bool failed = false;
  while (done < record.size()) {
    ssize_t n = ::read(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  record.resize(done);
  return failed ? SigFile::kUnreadable : SigFile::kRead;
}

// The whole file behind `fd`, of at most kMaxDatabaseFileSize bytes; otherwise why not (not a
// regular file, too large, a read error with its errno).
DbLoadResult readWholeFile(int fd, Bytes& bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return DbLoadResult(DbLoadError::kReadFailed, errno);
  if (!S_ISREG(info.st_mode)) return DbLoadResult(DbLoadError::kNotRegularFile);
  if (info.st_size < 0) return DbLoadResult(DbLoadError::kNotADatabase);
  auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxDatabaseFileSize || size > SIZE_MAX) return DbLoadResult(DbLoadError::kTooLarge);
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return DbLoadResult(DbLoadError::kReadFailed, n < 0 ? errno : 0);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

DbLoadResult loadCheckedDatabase(AmfDatabase& db, std::string_view passphrase,
                                 const TrustedKeys& trusted, SignatureCheck& check,
                                 std::optional<int32_t>& fileDataVersion) {
  check = passed();
  if (!trusted.required) return loadDatabase(db, passphrase);
  int fd = ::open(db.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DbLoadResult(DbLoadError::kCannotOpen, errno);
  Bytes file;
  DbLoadResult read;
  try {
    read = readWholeFile(fd, file);
  } catch (const std::exception&) {
    read = DbLoadResult(DbLoadError::kNoMemory);  // no memory for the file
  }
  ::close(fd);
  if (!read.ok()) return read;
  if (file.size() >= amf_format::kHeaderSize) fileDataVersion = databaseFileDataVersion(file);
  check = checkDatabaseSignature(trusted, db.path, file);
  if (check.code != kSignatureValid) return DbLoadResult(DbLoadError::kSignatureRefused);
  return parseDatabaseFile(file, passphrase, db.records);
}

std::string databaseSignaturePath(const std::string& path) { return path + ".sig"; }

int32_t databaseFileDataVersion(std::span<const uint8_t> file) {
  if (file.size() < amf_format::kHeaderSize) return 0;
  const uint8_t* p = &file[amf_format::kDataVersionOffset];
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

SignatureCheck checkDatabaseSignature(const TrustedKeys& trusted, const std::string& path,
                                      std::span<const uint8_t> file) {
  if (!trusted.required) return passed();
  Bytes record;
  switch (readSignatureFile(databaseSignaturePath(path), record)) {
    case SigFile::kAbsent: return passed();
    case SigFile::kUnreadable: return SignatureCheck{};
    case SigFile::kRead: break;
  }
  return checkSignature(record, SignedKind::kDatabaseFile, databaseFileDataVersion(file), file,
                        trusted.keys);
}

SignatureCheck checkUpdateSignature(const TrustedKeys& trusted, const VirusServerInfo& serverInfo,
                                    std::span<const uint8_t> virusList) {
  if (!trusted.required) return passed();
  return checkSignature(serverInfo.updateSignature, SignedKind::kUpdateList,
                        serverInfo.dataVersion, virusList, trusted.keys);
}

bool updateVersionAccepted(const TrustedKeys& trusted, std::optional<int32_t> current,
                           int32_t next) {
  return !trusted.required || !current || next > *current;
}

bool dropDatabaseSignature(const TrustedKeys& trusted, const std::string& path) {
  if (!trusted.required) return true;
  return ::unlink(databaseSignaturePath(path).c_str()) == 0 || errno == ENOENT;
}

}  // namespace kiln
