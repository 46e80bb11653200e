/*
 * Loads database files and judges updates under a set of trusted publisher keys. When keys are
 * required, a load reads the whole file into memory through one descriptor, checks the detached
 * signature against those bytes and decodes the same bytes only if it holds. The update side is
 * split into separate steps for signature, version and removal of the old signature file, and the
 * caller has to combine them.
 */
#include "database/signature_checks.h"

#include "base/little_endian.h"
#include "base/unique_fd.h"
#include "database/amf_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

namespace kiln {
namespace {

// A default SignatureCheck is a refusal, which the unreadable case of checkDatabaseSignature
// relies on, so a pass has to be set explicitly.
SignatureCheck passed() {
  SignatureCheck check;
  check.code = kSignatureValid;
  return check;
}

// Absent and unreadable are kept apart because only a file that does not exist may count as
// unsigned; one that exists but cannot be read must lead to a refusal.
enum class SigFile { kAbsent, kRead, kUnreadable };

// Reads at most one byte more than a record holds, so an oversized file shows as malformed.
SigFile readSignatureFile(const std::string& path, Bytes& record) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? SigFile::kAbsent : SigFile::kUnreadable;
  record.assign(kSignatureRecordSize + 1, 0);
  const ssize_t got = readFull(fd.get(), record);
  if (got < 0) return SigFile::kUnreadable;
  // Cutting the buffer to the bytes really read lets the check see the true length of a short or
  // empty file instead of zero padding.
  record.resize(static_cast<size_t>(got));
  return SigFile::kRead;
}

// The whole file behind `fd`, of at most kMaxDatabaseFileSize bytes; otherwise why not (not a
// regular file, too large, a read error with its errno).
DbLoadResult readWholeFile(int fd, Bytes& bytes) {
  struct stat info {};
  // The size and type come from the open descriptor, not the path, so they belong to the very file
  // that is read below.
  if (::fstat(fd, &info) != 0) return DbLoadResult(DbLoadError::kReadFailed, errno);
  if (!S_ISREG(info.st_mode)) return DbLoadResult(DbLoadError::kNotRegularFile);
  // A negative size must be caught before the cast, which would turn it into a huge unsigned
  // number.
  if (info.st_size < 0) return DbLoadResult(DbLoadError::kNotADatabase);
  auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxDatabaseFileSize || size > SIZE_MAX) return DbLoadResult(DbLoadError::kTooLarge);
  // This can throw when memory runs out; loadCheckedDatabase catches it and reports kNoMemory.
  bytes.resize(static_cast<size_t>(size));
  const ssize_t got = readFull(fd, bytes);
  if (got < 0) return DbLoadResult(DbLoadError::kReadFailed, errno);
  // The file got shorter after fstat. No call failed, so the errno passed on is 0.
  if (static_cast<size_t>(got) != bytes.size()) return DbLoadResult(DbLoadError::kReadFailed, 0);
  return {};
}

}  // namespace

DbLoadResult loadCheckedDatabase(const std::string& path, std::string_view passphrase,
                                 const TrustedKeys& trusted, SignatureCheck& check,
                                 std::optional<int32_t>& fileDataVersion,
                                 const BodyDecoder& decode) {
  // Set first, so a load that fails for another reason, such as a failed open, does not look like
  // a bad signature.
  check = passed();
  if (!trusted.required) return loadDatabaseBody(path, passphrase, decode);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and
  // readWholeFile refuses whatever is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return DbLoadResult(DbLoadError::kCannotOpen, errno);
  Bytes file;
  DbLoadResult read;
  try {
    read = readWholeFile(fd.get(), file);
  } catch (const std::exception&) {
    read = DbLoadResult(DbLoadError::kNoMemory);  // no memory for the file
  }
  fd.reset();
  if (!read.ok()) return read;
  // Set before the signature check, so the caller learns the version of a refused file too. The
  // size test keeps the 0 that databaseFileDataVersion returns for a short file from passing as a
  // real version.
  if (file.size() >= amf_format::kHeaderSize) fileDataVersion = databaseFileDataVersion(file);
  check = checkDatabaseSignature(trusted, path, file);
  if (check.code != kSignatureValid) return DbLoadResult(DbLoadError::kSignatureRefused);
  return parseDatabaseFile(file, passphrase, decode);
}

DbLoadResult loadCheckedDatabase(AmfDatabase& db, std::string_view passphrase,
                                 const TrustedKeys& trusted, SignatureCheck& check,
                                 std::optional<int32_t>& fileDataVersion) {
  return loadCheckedDatabase(db.path, passphrase, trusted, check, fileDataVersion,
                             recordsDecoder(db.records));
}

std::string databaseSignaturePath(const std::string& path) { return path + ".sig"; }

int32_t databaseFileDataVersion(std::span<const uint8_t> file) {
  if (file.size() < amf_format::kHeaderSize) return 0;
  // The cast keeps the bit pattern, so stored 0xFFFFFFFB reads as -5.
  return static_cast<int32_t>(loadLe32(&file[amf_format::kDataVersionOffset]));
}

SignatureCheck checkDatabaseSignature(const TrustedKeys& trusted, const std::string& path,
                                      std::span<const uint8_t> file) {
  if (!trusted.required) return passed();
  Bytes record;
  switch (readSignatureFile(databaseSignaturePath(path), record)) {
    case SigFile::kAbsent:
      return trusted.signedFilesOnly ? SignatureCheck{kSignatureAbsent, {}} : passed();
    case SigFile::kUnreadable:
      return SignatureCheck{};
    case SigFile::kRead:
      break;
  }
  return checkSignature(record, SignedKind::kDatabaseFile, databaseFileDataVersion(file), file,
                        trusted.keys);
}

SignatureCheck checkUpdateSignature(const TrustedKeys& trusted, const VirusServerInfo& serverInfo,
                                    std::span<const uint8_t> virusList) {
  if (!trusted.required) return passed();
  return checkSignature(serverInfo.updateSignature, SignedKind::kUpdateList, serverInfo.dataVersion,
                        virusList, trusted.keys);
}

bool updateVersionAccepted(const TrustedKeys& trusted, std::optional<int32_t> current,
                           int32_t next) {
  // The test for an empty `current` must stand before the dereference. With current 100, 101 is
  // accepted while 100 and 1 are not; with no current, even -5 is.
  return !trusted.required || !current || next > *current;
}

bool dropDatabaseSignature(const TrustedKeys& trusted, const std::string& path) {
  if (!trusted.required) return true;
  // errno is looked at only after unlink has failed, and a file that was not there counts as
  // removed.
  return ::unlink(databaseSignaturePath(path).c_str()) == 0 || errno == ENOENT;
}

}  // namespace kiln
