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

// One feature of a record: its type (1001 to 1009) and the encoded feature record.
struct FeatureHeader {
  static constexpr const char* kTypeName = "AMF.FeatureHeader";
  int32_t type = 0;
  Bytes blob;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.type, kRequired);
    f(1, self.blob, kRequired);
  }
  bool operator==(const FeatureHeader&) const = default;
};

// One malware record. A package matches it when `features` is not empty and every feature holds.
struct MalwareRecord {
  static constexpr const char* kTypeName = "AMF.MalwareRecord";
  int32_t id = 0;
  int32_t number1 = 0;
  int32_t category = 0;
  int32_t number3 = 0;
  int32_t number4 = 0;
  std::string text5;
  std::string text6;
  std::vector<FeatureHeader> features;
  std::string text8;
  int32_t priority = 0;
  std::string text10;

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
  bool operator==(const MalwareRecord&) const = default;
};

// The value under "amf" of the database body.
struct MalwareData {
  static constexpr const char* kTypeName = "AMF.MalwareData";
  std::vector<MalwareRecord> records;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.records, kRequired);
  }
  bool operator==(const MalwareData&) const = default;
};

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
// its records; the file's header is skipped and db.header is left alone. Returns kDbOk;
// kDbCannotOpen when the file cannot be opened; kDbFailed for everything else (no body byte, short
// read, a body that does not decipher or decode, key "amf" missing, a malformed record), db.records
// then unchanged.
int loadDatabase(AmfDatabase& db, std::string_view passphrase);

// Writes db.header and db.records, enciphered with `passphrase`, to db.path. The new file is
// written beside the old one, synced and renamed over it, so on any failure the previous file stays
// byte for byte as it was; a replaced file keeps its permission bits. Returns kDbOk; kDbFailed when
// encoding fails (nothing touched), kDbCannotOpen when the new file cannot be created in the
// directory of db.path, kDbFailed for every later failure (cipher, write, sync, rename).
int saveDatabase(const AmfDatabase& db, std::string_view passphrase);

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
// with `passphrase`; the header is not looked at. kDbOk with `records` replaced, or kDbFailed
// (no body byte, a body that does not decipher or decode) with `records` unchanged.
int parseDatabaseFile(std::span<const uint8_t> file, std::string_view passphrase,
                      std::vector<MalwareRecord>& records);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_AMF_DATABASE_H_
