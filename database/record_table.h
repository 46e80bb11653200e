// RecordTable: the records of a database held compactly for scanning. The arena is the encoded
// body itself (a deciphered one is kept as it stands): per record the table holds where its bytes
// begin there, where the value they were read in ends, and where its features begin, and per
// feature its type and a span of the arena. A record's other fields are read again from its bytes
// when asked for (a scan asks for those of the records that match). Three allocations in all, and
// no copy of what the body holds.
//
// Filled once (decodeRecordTable, or append per record), then only read: any number of threads
// may read one table at once. A plain value that owns what it holds, unless its arrays were set
// to views of a mapped index cache (visitArrays): every read then stays inside those arrays, a
// record that does not decode reading as zeros and empty texts.
#ifndef AMSCAN_DATABASE_RECORD_TABLE_H_
#define AMSCAN_DATABASE_RECORD_TABLE_H_

#include "base/flat_array.h"
#include "base/status.h"
#include "database/amf_database.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// Why a record table was not filled, or a record not added to it.
enum class RecordTableCode {
  kOk = 0,
  kNoBodyEntry,    // the packet holds no "amf" entry
  kDoesNotDecode,  // the packet, or the records of its "amf" value, do not decode; the message is
                   // the codec's
  kTooLarge,       // the table would pass 4 GiB (its offsets are 32 bits)
  kCannotEncode,   // a text of the record is longer than the codec writes (kTlvMaxStringSize)
};
using RecordTableStatus = Status<RecordTableCode>;

// What the database operations make of `status`: kDbOk for success, kDbFailed for every cause.
int recordTableResult(const RecordTableStatus& status);

class RecordTable {
 public:
  RecordTable() = default;
  RecordTable(const RecordTable& other);
  RecordTable& operator=(const RecordTable& other);
  RecordTable(RecordTable&& other) noexcept;
  RecordTable& operator=(RecordTable&& other) noexcept;
  ~RecordTable() = default;

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Fields of the record at `position` (< size()), read again from its bytes.
  int32_t id(size_t position) const;
  int32_t category(size_t position) const;
  int32_t priority(size_t position) const;
  size_t featureCount(size_t position) const;
  // Feature `j` (< featureCount) of the record: its type, and its blob as stored, a view into the
  // table.
  int32_t featureType(size_t position, size_t j) const;
  std::span<const uint8_t> featureBlob(size_t position, size_t j) const;

  // A copy of the record at `position`, equal to the one it was appended from.
  MalwareRecord record(size_t position) const;
  // The same without its features: the fields a verdict reports.
  MalwareRecord recordFields(size_t position) const;
  // Copies of every record, in order.
  std::vector<MalwareRecord> records() const;

  // Appends a copy of `record`, encoded into the arena. Success; kCannotEncode for a text longer
  // than the codec writes, kTooLarge when the arena would pass 4 GiB (a decoded body never comes
  // near it); the table is then unchanged. Throws std::bad_alloc when memory runs out.
  RecordTableStatus add(const MalwareRecord& record);
  // add() for records known to be held: throws std::length_error with the text of add()'s
  // failure, std::bad_alloc when memory runs out.
  void append(const MalwareRecord& record);

  // Hands the three arrays (rows, features, the arena's bytes) to `visit` in one fixed order:
  // the index cache writes them so and reads them back as views of its mapped file.
  template <class Visit>
  void visitArrays(Visit& visit) {
    visit(rows_);
    visit(features_);
    visit(image_);
  }
  // The arena's bytes, where the features' blobs and the records' texts lie.
  std::span<const uint8_t> arena() const { return image_.span(); }

 private:
  friend RecordTableStatus readRecordTable(std::string& body, RecordTable& table);
  class Filling;

  struct Row {
    uint32_t offset = 0;  // of the record's struct in the arena
    uint32_t end = 0;     // of the value it was read in
    uint32_t firstFeature = 0;
  };
  // image_ views arena_ again, after arena_ changed or moved.
  void syncImage();
  bool ownsImage() const;
  size_t firstFeatureOf(size_t position) const;
  std::span<const uint8_t> recordBytes(size_t position) const;
  struct Numbers {
    int32_t id = 0;
    int32_t category = 0;
    int32_t priority = 0;
  };
  Numbers numbers(size_t position) const;
  struct Feature {
    int32_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };

  FlatArray<Row> rows_;
  FlatArray<Feature> features_;
  std::string arena_;
  FlatArray<uint8_t> image_;  // views arena_, or the arena in a mapped file
};

// Decodes the plain database body `body` (as decodeDatabaseBody does: the same bodies decode, to
// the same records) into `table`, which takes the body's bytes as its arena: `body` is left empty
// either way. Success with `table` replaced; kNoBodyEntry, kDoesNotDecode or kTooLarge with
// `table` unchanged. Throws std::bad_alloc when memory runs out.
RecordTableStatus readRecordTable(std::string& body, RecordTable& table);

// readRecordTable as the database operations give it: kDbOk, or kDbFailed for every cause. The
// decoder for loadDatabaseBody and loadCheckedDatabase.
int decodeRecordTable(std::string& body, RecordTable& table);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_RECORD_TABLE_H_
