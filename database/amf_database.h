// AmfDatabase is the malware feature database in memory, and the three operations on its file.
//
// The file is a 28-byte little-endian header (magic "amf\0", formatVersion, 16 reserved bytes,
// dataVersion) followed by the enciphered body. The deciphered body is a version-3 UniAttribute
// with the one key "amf", whose value is a MalwareData: the list of MalwareRecords, each with its
// FeatureHeaders (a feature type and the encoded feature record, see feature_rule.h).
//
// Plain values: every struct starts with zeros and empty strings and lists, and owns what it holds.
// An AmfDatabase belongs to one caller; the functions below keep no state of their own, so any
// number of threads may use them on distinct databases. Two processes that write one file should
// go through updateDatabaseFile (malware_update.h), which locks.
#ifndef AMSCAN_DATABASE_AMF_DATABASE_H_
#define AMSCAN_DATABASE_AMF_DATABASE_H_

#include "codec/tlv_format.h"
#include "crypto/block_cipher.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// Results of the database operations.
inline constexpr int kDbOk = 0;
inline constexpr int kDbCannotOpen = -1;  // file cannot be opened, or created
inline constexpr int kDbFailed = -2;      // every other failure

inline constexpr int32_t kAmfFormatVersion = 3;

// Why a database did not load. The entry points report kCannotOpen as kDbCannotOpen (-1) and
// every other cause as kDbFailed (-2).
enum class DbLoadError {
  kNone,
  kCannotOpen,         // the file cannot be opened; the result holds the errno of the open
  kReadFailed,         // its size or its bytes cannot be read; the result holds the errno
  kNotRegularFile,     // a directory, a FIFO, a device: never read (a FIFO would block)
  kNotADatabase,       // no "amf" magic and a body that does not load
  kNoBody,             // nothing after the 28-byte header
  kTooLarge,           // a body larger than the cipher can frame
  kNoMemory,           // the memory for the body or its records was not obtained
  kDoesNotDecipher,    // the pass phrase does not decipher the body: another phrase, or damage
  kBodyDoesNotDecode,  // it deciphers, but is no database body (key "amf", every record)
  kSignatureRefused,   // under required trusted keys, its signature file does not check out
                       // (database/signature_checks.h)
};

// A few words for people: "does not decipher (another pass phrase, or damage)". Static storage.
const char* dbLoadErrorText(DbLoadError error);

// The outcome of loadDatabase: success, or the cause with the errno of the call that failed.
// A plain value; nothing depends on errno after the call.
class [[nodiscard]] DbLoadResult {
 public:
  DbLoadResult() = default;  // success
  explicit DbLoadResult(DbLoadError error, int systemError = 0)
      : error_(error), systemError_(systemError) {}

  bool ok() const { return error_ == DbLoadError::kNone; }
  DbLoadError error() const { return error_; }
  // The errno of the failed call for kCannotOpen and kReadFailed (0 when there was none).
  int systemError() const { return systemError_; }
  // kDbOk on success; kDbCannotOpen for kCannotOpen; kDbFailed for every other cause.
  int code() const;
  bool operator==(const DbLoadResult&) const = default;

 private:
  DbLoadError error_ = DbLoadError::kNone;
  int systemError_ = 0;
};

// One feature of a record: its type (1001 to 1011) and the encoded feature record.
//
// The feature, the record and the list of records are each declared once, over the types of
// their blobs, texts and lists: the owning forms are the aliases below; the record table reads
// the same bytes in place through views (std::string_view, TlvBytesView, TlvEach).
template <class Blob = Bytes>
struct FeatureHeaderOf {
  static constexpr const char* kTypeName = "AMF.FeatureHeader";
  int32_t type = 0;
  Blob blob;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.type, kRequired);
    f(1, self.blob, kRequired);
  }
  bool operator==(const FeatureHeaderOf&) const = default;
};
using FeatureHeader = FeatureHeaderOf<>;

// One malware record. A package matches it when `features` is not empty and every feature holds.
template <class Text = std::string, class Features = std::vector<FeatureHeader>>
struct MalwareRecordOf {
  static constexpr const char* kTypeName = "AMF.MalwareRecord";
  int32_t id = 0;
  int32_t number1 = 0;
  int32_t category = 0;
  int32_t number3 = 0;
  int32_t number4 = 0;
  Text text5;
  Text text6;
  Features features;
  Text text8;
  int32_t priority = 0;
  Text text10;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.id, kRequired);
    f(1, self.number1, kRequired);
    f(2, self.category, kRequired);
    f(3, self.number3, kRequired);
    f(4, self.number4, kRequired);
    f(5, self.text5, kRequired);
    f(6, self.text6, kRequired);
    f(7, self.features, kRequired);
    f(8, self.text8, kOptional);
    f(9, self.priority, kOptional);
    f(10, self.text10, kOptional);
  }
  bool operator==(const MalwareRecordOf&) const = default;
};
using MalwareRecord = MalwareRecordOf<>;

// The value under "amf" of the database body.
template <class Records = std::vector<MalwareRecord>>
struct MalwareDataOf {
  static constexpr const char* kTypeName = "AMF.MalwareData";
  Records records;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.records, kRequired);
  }
  bool operator==(const MalwareDataOf&) const = default;
};
using MalwareData = MalwareDataOf<>;

// The four header fields in file order, written as their 28 bytes unchanged.
struct AmfHeader {
  std::array<uint8_t, 4> magic = {'a', 'm', 'f', 0};
  int32_t formatVersion = kAmfFormatVersion;
  std::array<uint8_t, 16> reserved = {};
  int32_t dataVersion = 0;
  bool operator==(const AmfHeader&) const = default;
};

struct AmfDatabase {
  std::string path;
  AmfHeader header;
  std::vector<MalwareRecord> records;
};

// Reads the 28 header bytes of the file at `path`: formatVersion from bytes 4..7, dataVersion
// from bytes 24..27. Returns kDbOk; kDbCannotOpen when the file cannot be opened; kDbFailed when
// it holds fewer than 28 bytes. The outputs are written only on success.
int readAmfHeader(const std::string& path, int32_t& dataVersion, int32_t& formatVersion);

// Reads, deciphers with `passphrase` and decodes the file at db.path and replaces db.records with
// its records; the header's magic only tells "not a database" from "does not decipher", and
// db.header is left alone. On failure db.records is unchanged and the result names the cause:
// kCannotOpen, kReadFailed, kNotADatabase, kNoBody, kTooLarge, kDoesNotDecipher or
// kBodyDoesNotDecode (key "amf" missing, a malformed record).
DbLoadResult loadDatabase(AmfDatabase& db, std::string_view passphrase);

// Writes db.header and db.records, enciphered with `passphrase`, to db.path. The new file is
// written beside the old one, synced and renamed over it, so on any failure the previous file stays
// byte for byte as it was; a replaced file keeps its permission bits. Returns kDbOk; kDbFailed when
// encoding fails (nothing touched), kDbCannotOpen when the new file cannot be created in the
// directory of db.path, kDbFailed for every later failure (cipher, write, sync, rename).
int saveDatabase(const AmfDatabase& db, std::string_view passphrase);

// Writes `header` and the enciphered body `cipher` to `path` as saveDatabase writes them (a new
// file beside the old one, synced and renamed over it; the old file kept on any failure, its
// permission bits carried over). kDbOk; kDbCannotOpen when the new file cannot be created;
// kDbFailed for every later failure.
int writeDatabaseFile(const std::string& path, const AmfHeader& header,
                      std::span<const uint8_t> cipher);

// Removes the temporaries that saves of processes no longer alive (killed in the middle of a
// save) left beside `path`. Temporaries of live processes are left alone. Best effort, no result.
void removeStaleTemporaries(const std::string& path);

// The plain body of a database holding `records`: a version-3 UniAttribute with "amf". Returns
// kDbOk, or kDbFailed when encoding fails (a text longer than the codec allows).
int encodeDatabaseBody(const std::vector<MalwareRecord>& records, std::string& body);

// The inverse: kDbOk with `records` replaced, or kDbFailed with `records` unchanged.
int decodeDatabaseBody(std::string_view body, std::vector<MalwareRecord>& records);

// Largest database file a loader reads: the header and the largest body the cipher frames.
inline constexpr uint64_t kMaxDatabaseFileSize = 28 + uint64_t{kMaxCipherPlainLength} + 8;

// The records of the whole database file `file` (header, then the enciphered body), deciphered
// with `passphrase`; of the header only the magic is looked at, as loadDatabase does. Success
// with `records` replaced, or, with `records` unchanged, kNoBody, kNotADatabase,
// kDoesNotDecipher, kBodyDoesNotDecode or kTooLarge (no memory).
DbLoadResult parseDatabaseFile(std::span<const uint8_t> file, std::string_view passphrase,
                               std::vector<MalwareRecord>& records);

// Decodes a deciphered body handed over to it, and may release the body's bytes as soon as it
// no longer needs them. Returns kDbOk, or kDbFailed for a body that does not decode; may throw
// std::bad_alloc, which the loaders below report as kNoMemory.
using BodyDecoder = std::function<int(std::string& body)>;

// The decoder of loadDatabase: decodeDatabaseBody into `records`, which must outlive it, releasing
// the body before the records grow.
BodyDecoder recordsDecoder(std::vector<MalwareRecord>& records);

// loadDatabase and parseDatabaseFile with the deciphered body handed to `decode` instead of being
// decoded into records: the same causes, kBodyDoesNotDecode when `decode` gives kDbFailed.
DbLoadResult loadDatabaseBody(const std::string& path, std::string_view passphrase,
                              const BodyDecoder& decode);
DbLoadResult parseDatabaseFile(std::span<const uint8_t> file, std::string_view passphrase,
                               const BodyDecoder& decode);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_AMF_DATABASE_H_
