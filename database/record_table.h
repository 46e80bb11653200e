// RecordTable: the records of a database held compactly for scanning. The arena is the encoded
// body itself (a deciphered one is kept as it stands): per record the table holds only where its
// bytes begin there. Its features and other fields are read again from those bytes when asked for
// (a scan asks for the features of its candidates, and the fields of the records that match).
// A blob written as a list of int8 fields has no run of bytes in the arena: its copy lies past the
// arena's end, found by its record and place. No copy of what the body holds.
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
  // table. Each call reads the record again: features() reads all of them at once.
  int32_t featureType(size_t position, size_t j) const;
  std::span<const uint8_t> featureBlob(size_t position, size_t j) const;
  // A feature's type and its blob as stored, a view into the table.
  struct FeatureSpan {
    int32_t type = 0;
    std::span<const uint8_t> blob;
  };
  // Replaces `out` with the features of the record at `position`, in order (none for a position
  // past the end). Throws std::bad_alloc when memory runs out.
  void features(size_t position, std::vector<FeatureSpan>& out) const;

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

  // Hands the arrays (rows, copied blobs, the arena's bytes, the body's bounds) to `visit` in
  // one fixed order: the index cache writes them so and reads them back as views of its mapped
  // file.
  template <class Visit>
  void visitArrays(Visit& visit) {
    visit(rows_);
    visit(spills_);
    visit(image_);
    visit(bounds_);
  }
  // The arena's bytes, where the features' blobs and the records' texts lie.
  std::span<const uint8_t> arena() const { return image_.span(); }

 private:
  friend RecordTableStatus readRecordTable(std::string& body, RecordTable& table);
  class Filling;

  struct Row {
    uint32_t offset = 0;  // of the record's struct in the arena
  };
  // A blob written as int8 fields: feature `index` of the record at `row`, copied to `offset`.
  struct Spill {
    uint32_t row = 0;
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // image_ views arena_ again, after arena_ changed or moved.
  void syncImage();
  bool ownsImage() const;
  std::span<const uint8_t> recordBytes(size_t position) const;
  std::span<const uint8_t> spilled(size_t position, size_t index) const;
  struct Numbers {
    int32_t id = 0;
    int32_t category = 0;
    int32_t priority = 0;
  };
  Numbers numbers(size_t position) const;

  FlatArray<Row> rows_;
  FlatArray<Spill> spills_;  // by row and index
  std::string arena_;
  FlatArray<uint8_t> image_;  // views arena_, or the arena in a mapped file
  // The records read from a body's value, the first ones, end where the value ends: a record is
  // read again within the same bytes. Those appended one by one are read to the arena's end.
  static constexpr size_t kBodyRows = 0;
  static constexpr size_t kBodyEnd = 1;
  FlatArray<uint32_t> bounds_ = FlatArray<uint32_t>(std::vector<uint32_t>(2));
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
