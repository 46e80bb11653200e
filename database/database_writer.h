// DatabaseWriter builds a database file record by record: each record is encoded into the body
// image as it is given, so that a database of ten million records costs the memory of its own
// bytes and a small entry per record, never a list of decoded records or of the texts they came
// from. The body is then framed, enciphered in place and written as saveDatabase writes a file.
//
// Adds, replacements and deletions follow applyMalwareUpdate (malware_update.h): a record given
// with `add` replaces the first record of its id or is appended; `remove` takes out the first
// record of its id; the records end sorted by id, records of one id keeping their order. Records
// that arrive in ascending order of id, as a generated or dumped file gives them, are written
// where they were encoded; others are copied once into order at finish, which then needs a second
// image for the moment of the copy.
//
// Call order: `add` and `remove` in the order of the update, and `keep` the records of the
// database being updated (if any) in the database's order, before, after or between them: they
// count as the records the update starts from. Then `finish` once, then `save`. One writer per
// thread.
#ifndef AMSCAN_DATABASE_DATABASE_WRITER_H_
#define AMSCAN_DATABASE_DATABASE_WRITER_H_

#include "codec/tlv_output_stream.h"
#include "database/amf_database.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// What an update did, by id. The counts are whole; the id lists hold at most kShownIds each, in
// ascending order of id.
struct WriterChanges {
  static constexpr size_t kShownIds = 20;
  struct Ids {
    uint64_t count = 0;
    std::vector<int32_t> first;
  };
  Ids added;
  Ids replaced;
  Ids deleted;
  Ids absentDeletes;     // deletions of an id no record held
  uint64_t records = 0;  // in the database written
};

class DatabaseWriter {
 public:
  // `expectedBytes`: about how large the body will be (the rule file's size will do), so that the
  // image is not moved while it grows; 0 when unknown.
  explicit DatabaseWriter(size_t expectedBytes = 0);
  DatabaseWriter(const DatabaseWriter&) = delete;
  DatabaseWriter& operator=(const DatabaseWriter&) = delete;

  // A record of the database being updated, in the database's order, whenever it is called.
  void keep(const MalwareRecord& record);
  // A record the update adds, or with which it replaces the first record of its id.
  void add(const MalwareRecord& record);
  // Deletes the first record of `id`, if there is one when the update reaches it.
  void remove(int32_t id);

  // Puts the records in order and frames the body. kDbOk, or kDbFailed when the body would pass
  // what the cipher can frame (nothing can be saved then). Memory exhausted throws std::bad_alloc.
  int finish(WriterChanges& changes);

  // After finish: enciphers the body with `passphrase` in place and writes `header` and it to
  // `path` as saveDatabase does (beside the old file, synced, renamed over it). Returns kDbOk,
  // kDbCannotOpen when the new file cannot be created, kDbFailed otherwise. Once only: the body is
  // enciphered by it.
  int save(const std::string& path, const AmfHeader& header, std::string_view passphrase);

  // After finish and before save: the plain body, as encodeDatabaseBody gives it for the records.
  std::string_view plainBody() const;

 private:
  enum class Op : uint8_t { kKeep, kAdd, kRemove };
  struct Entry {
    int32_t id;
    uint32_t length;
    uint64_t offset;
    Op op;
  };

  void append(const uint8_t* data, size_t length);
  void reserve(size_t capacity);
  void encode(const MalwareRecord& record, Op op);
  bool inOrder() const;
  void order(WriterChanges& changes);
  void frame(uint64_t count);

  std::unique_ptr<uint8_t[]> image_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  std::vector<Entry> entries_;
  bool ascending_ = true;  // every entry an add or keep, ids strictly ascending
  TlvOutputStream stream_;
  size_t bodyStart_ = 0;  // of the plain body in image_, after finish
  size_t bodyLength_ = 0;
  bool finished_ = false;
};

}  // namespace kiln

#endif  // AMSCAN_DATABASE_DATABASE_WRITER_H_
