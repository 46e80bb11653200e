// RecordTable: the records of a database held compactly for scanning. The numbers of each record
// stand in one array, its texts and feature blobs in one arena, and each feature is its type and
// a span of that arena: one allocation per array instead of one per text and blob.
//
// Filled once (decodeRecordTable, or append per record), then only read: any number of threads
// may read one table at once. A plain value that owns what it holds.
#ifndef AMSCAN_DATABASE_RECORD_TABLE_H_
#define AMSCAN_DATABASE_RECORD_TABLE_H_

#include "database/amf_database.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

class RecordTable {
 public:
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Fields of the record at `position` (< size()).
  int32_t id(size_t position) const { return rows_[position].id; }
  int32_t category(size_t position) const { return rows_[position].category; }
  int32_t priority(size_t position) const { return rows_[position].priority; }
  size_t featureCount(size_t position) const { return rows_[position].featureCount; }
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

  // Appends a copy of `record`. Throws std::bad_alloc when memory runs out, or when the arena
  // would pass 4 GiB (a decoded body never comes near it: its texts and blobs are in the body).
  void append(const MalwareRecord& record);
  // Room for `bytes` of texts and blobs, asked for up front so that the arena is not copied as it
  // grows; pages that are never written cost no memory.
  void reserveArena(size_t bytes) { arena_.reserve(bytes); }

 private:
  // A record's bytes stand together in the arena, from its offset to the next record's: its four
  // texts, then the blob of each feature from the feature's offset to the next one's.
  struct Row {
    int32_t id = 0;
    int32_t number1 = 0;
    int32_t category = 0;
    int32_t number3 = 0;
    int32_t number4 = 0;
    int32_t priority = 0;
    uint32_t offset = 0;
    std::array<uint32_t, 4> textLengths = {};  // text5, text6, text8, text10
    uint32_t firstFeature = 0;
    uint32_t featureCount = 0;
  };
  struct Feature {
    int32_t type = 0;
    uint32_t offset = 0;
  };

  // Appends `text` to the arena and gives its length.
  uint32_t store(std::string_view text);
  // Where the bytes of the record at `position` end.
  size_t endOf(size_t position) const;
  // Text `k` (0: text5, 1: text6, 2: text8, 3: text10) of the record at `position`.
  std::string_view text(size_t position, size_t k) const;

  std::vector<Row> rows_;
  std::vector<Feature> features_;
  std::string arena_;
};

// Decodes the plain database body `body` (as decodeDatabaseBody does: the same bodies decode, to
// the same records) into `table`, releasing the body's bytes once the packet holds the value, so
// that one copy of them is alive while the table fills. Returns kDbOk with `table` replaced, or
// kDbFailed with `table` unchanged. Throws std::bad_alloc when memory runs out. The decoder for
// loadDatabaseBody and loadCheckedDatabase.
int decodeRecordTable(std::string& body, RecordTable& table);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_RECORD_TABLE_H_
