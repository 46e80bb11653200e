/*
 * Makes Ed25519 key pairs, signs a database into a separate signature file, checks such a file,
 * and encodes a rule file into two update packets. The commands share readFile and writeFile,
 * which print their own error line, so a caller that sees false just returns kExitError. Inputs
 * are read and checked before the first output file is opened, so a refused input leaves the
 * output paths as they were. A signature is made over bytes already in memory together with a data
 * version, and both must be the same again when it is checked.
 */
#include "cli/publish_commands.h"

#include "base/bytes.h"
#include "base/unique_fd.h"
#include "cli/exit_status.h"
#include "cli/rule_file.h"
#include "cli/rule_file_reader.h"
#include "codec/uni_attribute.h"
#include "crypto/ed25519_public_key.h"
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"
#include "database/amf_database.h"
#include "database/signature_checks.h"
#include "packets/packets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

namespace kiln {
namespace {

// A key file is a few hundred bytes.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// A view into `bytes`, not a copy: it is valid only while `bytes` lives and keeps its size.
std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads a whole regular file of at most `limit` bytes.
bool readFile(const std::string& path, uint64_t limit, Bytes& bytes, std::ostream& err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // fstat runs only when the open succeeded, so errno belongs to whichever of the two calls
  // failed.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    err << "amscan: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // The size is checked before the buffer grows, so an oversized file costs no memory. The
  // negative test must come before the casts, since -1 would turn into a huge unsigned number. A
  // file of exactly `limit` bytes passes: with 65536, a size of 65536 is read and 65537 is
  // refused. The SIZE_MAX test matters where size_t is narrower than 64 bits.
  if (!S_ISREG(info.st_mode) || info.st_size < 0 || static_cast<uint64_t>(info.st_size) > limit ||
      static_cast<uint64_t>(info.st_size) > SIZE_MAX) {
    err << "amscan: " << path << " is not a regular file of at most " << limit << " bytes\n";
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  const ssize_t got = readFull(fd.get(), bytes);
  // A file that shrank after fstat gives a short count, which is an error too, so a caller never
  // gets a buffer with an unread tail.
  if (got < 0 || static_cast<size_t>(got) != bytes.size()) {
    err << "amscan: cannot read " << path << "\n";
    return false;
  }
  return true;
}

// Writes `bytes` to a new file of `mode` (less the umask) and syncs it. With `exclusive` an
// existing file is an error; without, the file is written beside `path` and renamed over it, so
// a reader never sees half of it.
bool writeFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, bool exclusive,
               std::ostream& err) {
  // For "demo.amf.sig" the new file is "demo.amf.sig.new": in the same directory, because rename
  // cannot cross file systems.
  const std::string target = exclusive ? path : path + ".new";
  // Removes what an interrupted run may have left, as O_EXCL below would fail on it.
  if (!exclusive) ::unlink(target.c_str());
  // O_EXCL makes the existence test and the creation one step, and it does not follow a symbolic
  // link at `target`. The mode is given at creation, so a 0600 key file has no moment with wider
  // permissions.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    err << "amscan: cannot create " << target << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // The data is synced before the rename, so that the final name does not come to stand for bytes
  // still missing from the disk after a crash.
  const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // The order of the operands matters: close runs even after a failed write, and the rename only
  // after write, sync and close have all succeeded. On failure `target` is a file this call
  // created, so removing it loses nothing older.
  if (!fd.close() || !written || (!exclusive && std::rename(target.c_str(), path.c_str()) != 0)) {
    err << "amscan: cannot write " << path << ": " << std::strerror(errno) << "\n";
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

// When this returns nullopt the reason is already on `err`; callers add no line of their own.
std::optional<Ed25519Signer> readSigner(const std::string& path, std::ostream& err) {
  Bytes pem;
  if (!readFile(path, kMaxKeyFileSize, pem, err)) return std::nullopt;
  std::optional<Ed25519Signer> signer = Ed25519Signer::fromPem(asText(pem));
  if (!signer) {
    err << "amscan: " << path << " holds no Ed25519 private key (an unencrypted PEM block)\n";
  }
  return signer;
}

}  // namespace

bool readTrustedKeyFiles(const std::vector<std::string>& paths, TrustedKeys& trusted,
                         std::ostream& err) {
  // Set before any file is read, so `trusted` demands a signature even when `paths` is empty or a
  // file fails. Keys are appended to those already present, and the first bad file ends the loop
  // with the earlier keys kept.
  trusted.required = true;
  std::vector<Ed25519PublicKey>& keys = trusted.keys;
  for (const std::string& path : paths) {
    Bytes text;
    if (!readFile(path, kMaxKeyFileSize, text, err)) return false;
    std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromText(asText(text));
    if (!key) {
      err << "amscan: " << path << " holds no Ed25519 public key (PEM, or 64 hex digits)\n";
      return false;
    }
    keys.push_back(*key);
  }
  return true;
}

// Reads the file again and repeats the signature check to find the reason. A file that cannot be
// read gives an empty string and its error line is dropped into `ignored`, since that is not a
// signature problem.
std::string describeSignatureRefusal(const std::string& path, const TrustedKeys& trusted) {
  std::ostringstream ignored;
  Bytes bytes;
  if (!trusted.required || !readFile(path, kMaxDatabaseFileSize, bytes, ignored)) return {};
  const SignatureCheck check = checkDatabaseSignature(trusted, path, bytes);
  if (check.code == kSignatureValid) return {};
  if (check.code == kSignatureAbsent) {
    return path + " is refused: it has no signature file " + databaseSignaturePath(path) +
           " (trusted keys were given; --allow-unsigned takes an unsigned database)";
  }
  return path + " is refused by its signature file " + databaseSignaturePath(path) + ": " +
         check.text();
}

namespace {

// The database bytes of `path`, when they decipher and decode with `passphrase`.
bool readLoadableDatabase(const std::string& path, std::string_view passphrase, Bytes& bytes,
                          std::ostream& err) {
  if (!readFile(path, kMaxDatabaseFileSize, bytes, err)) return false;
  // The decoded records only prove that the file loads; the caller signs `bytes`, not these.
  std::vector<MalwareRecord> records;
  if (!parseDatabaseFile(bytes, passphrase, records).ok()) {
    err << "amscan: " << path
        << " does not load (not a database, wrong pass phrase or damaged file); not signed\n";
    return false;
  }
  return true;
}

// A packet holding the single attribute `key`. runPacketsWrite calls this inside its try block,
// which turns an exception from the encoding into an error line.
template <class T>
Bytes packetOf(const char* key, const T& value) {
  UniAttribute packet;
  packet.put(key, value);
  return packet.encode();
}

}  // namespace

int runKeyGenerate(const std::string& privatePath, const std::string& publicPath, std::ostream& out,
                   std::ostream& err) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  if (!signer) {
    err << "amscan: OpenSSL could not generate an Ed25519 key\n";
    return kExitError;
  }
  // Both texts are made before either file is created, so a failed conversion leaves nothing on
  // disk.
  const std::string privatePem = signer->privatePem();
  const std::string publicPem = signer->publicKey().toPem();
  if (privatePem.empty() || publicPem.empty()) {
    err << "amscan: OpenSSL could not write the key\n";
    return kExitError;
  }
  if (!writeFile(privatePath, asBytes(privatePem), 0600, true, err)) return kExitError;
  // The private file exists only because the exclusive write above created it, so it may be
  // removed here. Left behind, it would make a second run with the same paths fail.
  if (!writeFile(publicPath, asBytes(publicPem), 0644, true, err)) {
    ::unlink(privatePath.c_str());
    return kExitError;
  }
  out << "key " << signer->publicKey().idText() << ": private " << privatePath << ", public "
      << publicPath << "\n";
  return kExitClean;
}

int runDbSign(const std::string& path, const std::string& keyPath, std::string_view passphrase,
              std::ostream& out, std::ostream& err) {
  std::optional<Ed25519Signer> signer = readSigner(keyPath, err);
  if (!signer) return kExitError;
  Bytes bytes;
  if (!readLoadableDatabase(path, passphrase, bytes, err)) return kExitError;
  // Taken from the same buffer that is signed, so the version and the bytes cannot come from two
  // states of the file.
  const int32_t dataVersion = databaseFileDataVersion(bytes);
  std::optional<SignatureRecord> record =
      signContent(*signer, SignedKind::kDatabaseFile, dataVersion, bytes);
  if (!record) {
    err << "amscan: OpenSSL could not sign " << path << "\n";
    return kExitError;
  }
  const std::string sigPath = databaseSignaturePath(path);
  // Not exclusive: signing again after a database update replaces the old signature file.
  if (!writeFile(sigPath, record->encode(), 0644, false, err)) return kExitError;
  out << sigPath << ": " << path << " (data version " << dataVersion << ") signed by key "
      << signer->publicKey().idText() << "\n";
  return kExitClean;
}

int runDbVerify(const std::string& path, const std::vector<std::string>& trustedPaths,
                std::ostream& out, std::ostream& err) {
  TrustedKeys trusted;
  if (!readTrustedKeyFiles(trustedPaths, trusted, err)) return kExitError;
  Bytes bytes;
  Bytes record;
  const std::string sigPath = databaseSignaturePath(path);
  // The limit is the exact record size, so a longer signature file is refused here, while a
  // shorter one goes on to checkSignature. No pass phrase is needed, as the check works on the
  // enciphered bytes.
  if (!readFile(path, kMaxDatabaseFileSize, bytes, err) ||
      !readFile(sigPath, kSignatureRecordSize, record, err)) {
    return kExitError;
  }
  const int32_t dataVersion = databaseFileDataVersion(bytes);
  SignatureCheck check =
      checkSignature(record, SignedKind::kDatabaseFile, dataVersion, bytes, trusted.keys);
  if (check.code != kSignatureValid) {
    err << "amscan: " << path << ": " << check.text() << "\n";
    return kExitError;
  }
  out << path << " (data version " << dataVersion << "): " << check.text() << "\n";
  return kExitClean;
}

int runPacketsWrite(const std::string& rulesPath, const std::string& serverInfoPath,
                    const std::string& listPath, const std::string& signKeyPath, std::ostream& out,
                    std::ostream& err) {
  // Stays empty for an empty `signKeyPath`, which means unsigned packets. The key is read before
  // the rules, so a bad key file ends the command first.
  std::optional<Ed25519Signer> signer;
  if (!signKeyPath.empty()) {
    signer = readSigner(signKeyPath, err);
    if (!signer) return kExitError;
  }
  RuleFile rules;
  if (!readRuleFile(rulesPath, UpdateLimits(), rules, err)) return kExitError;
  VirusServerInfo server;
  server.dataVersion = rules.dataVersion;
  Bytes list;
  Bytes info;
  try {
    // The order is fixed: the list is encoded first, its bytes are signed, and the server info is
    // encoded last because it carries that signature.
    list = packetOf(kVirusListKey, rules.records);
    if (signer) {
      std::optional<SignatureRecord> record =
          signContent(*signer, SignedKind::kUpdateList, server.dataVersion, list);
      if (!record) {
        err << "amscan: OpenSSL could not sign the update\n";
        return kExitError;
      }
      server.updateSignature = record->encode();
    }
    info = packetOf(kServerInfoKey, server);
  } catch (const std::exception& e) {
    err << "amscan: the update does not encode: " << e.what() << "\n";
    return kExitError;
  }
  // The list is written first; if that fails, the server info file is left untouched.
  if (!writeFile(listPath, list, 0644, false, err) ||
      !writeFile(serverInfoPath, info, 0644, false, err)) {
    return kExitError;
  }
  out << listPath << ": " << rules.records.size() << " records; " << serverInfoPath
      << ": data version " << server.dataVersion;
  if (signer) out << ", signed by key " << signer->publicKey().idText();
  out << "\n";
  return kExitClean;
}

}  // namespace kiln
