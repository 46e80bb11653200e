#include "database/record_table.h"

#include "base/bytes.h"
#include "codec/tlv_output_stream.h"
#include "codec/uni_attribute.h"

#include <exception>
#include <map>
#include <new>
#include <utility>

namespace kiln {
namespace {

constexpr const char* kBodyKey = "amf";

// Whether `n` can be an offset of the table (32 bits), on targets of either width.
constexpr bool fitsOffset(uint64_t n) { return n <= UINT32_MAX; }

// The structs of the body read in place: texts and blobs as views into the body, lists handed on
// one element at a time.
using FeatureView = FeatureHeaderOf<TlvBytesView>;
using RecordView = MalwareRecordOf<std::string_view, TlvEach<FeatureView>>;
using DataView = MalwareDataOf<TlvEach<RecordView>>;

}  // namespace

// Reads records out of the table's arena into its rows and features. A blob written as a list of
// int8 fields has no run of bytes in the arena to view: its copy is added after the arena's end.
class RecordTable::Filling {
 public:
  explicit Filling(RecordTable& table) : table_(table) {
    if (!fitsOffset(table.arena_.size())) throw std::bad_alloc();
    firstFeature_ = static_cast<uint32_t>(table.features_.size());
  }
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

  // The MalwareData value at [begin, begin + size) of the arena.
  void readData(size_t begin, size_t size) {
    base_ = begin;
    end_ = begin + size;
    TlvInputStream in(bytes().subspan(begin, size));
    DataView data;
    data.records.fresh = freshRecord();
    data.records.take = [this](RecordView&, size_t offset) { takeRecord(offset); };
    in.read(data, 0, kRequired);
    finish();
  }

  // The one MalwareRecord struct from `begin` on.
  void readRecord(size_t begin) {
    base_ = begin;
    end_ = table_.arena_.size();
    TlvInputStream in(bytes().subspan(begin));
    RecordView record = freshRecord();
    in.readStruct(record, 0, kRequired);
    takeRecord(0);
    finish();
  }

 private:
  std::span<const uint8_t> bytes() const { return asBytes(table_.arena_); }

  RecordView freshRecord() {
    RecordView record;
    record.features.take = [this](FeatureView& feature, size_t) { takeFeature(feature); };
    return record;
  }

  void takeRecord(size_t offset) {
    table_.rows_.push_back(
        Row{static_cast<uint32_t>(base_ + offset), static_cast<uint32_t>(end_), firstFeature_});
    firstFeature_ = static_cast<uint32_t>(table_.features_.size());
  }

  void takeFeature(const FeatureView& feature) {
    const std::span<const uint8_t> blob = feature.blob.bytes();
    size_t offset = 0;
    if (feature.blob.copied) {
      offset = table_.arena_.size() + spill_.size();
      spill_.insert(spill_.end(), blob.begin(), blob.end());
    } else {
      offset = static_cast<size_t>(blob.data() - bytes().data());
    }
    if (!fitsOffset(uint64_t{offset} + blob.size())) throw std::bad_alloc();
    table_.features_.push_back(
        Feature{feature.type, static_cast<uint32_t>(offset), static_cast<uint32_t>(blob.size())});
  }

  void finish() {
    if (spill_.size() > UINT32_MAX - table_.arena_.size()) throw std::bad_alloc();
    table_.arena_.append(reinterpret_cast<const char*>(spill_.data()), spill_.size());
  }

  RecordTable& table_;
  size_t base_ = 0;  // where the bytes being read begin in the arena
  size_t end_ = 0;   // and where they end
  uint32_t firstFeature_ = 0;
  Bytes spill_;
};

// From the record's start to the end of the value it was read in: the reader must see what the
// table's first reader saw, or a record that the value cuts short would read on into what follows.
std::span<const uint8_t> RecordTable::recordBytes(size_t position) const {
  const Row& row = rows_[position];
  return asBytes(arena_).subspan(row.offset, row.end - row.offset);
}

// The same reader as the table's first, which read these bytes as this record.
RecordTable::Numbers RecordTable::numbers(size_t position) const {
  RecordView record;
  record.features.take = [](FeatureView&, size_t) {};
  TlvInputStream in(recordBytes(position));
  try {
    in.readStruct(record, 0, kRequired);
  } catch (const TlvDecodeException&) {
    // Not reached: these bytes decoded as this record when the table took them.
  }
  return {record.id, record.category, record.priority};
}

int32_t RecordTable::id(size_t position) const { return numbers(position).id; }
int32_t RecordTable::category(size_t position) const { return numbers(position).category; }
int32_t RecordTable::priority(size_t position) const { return numbers(position).priority; }

size_t RecordTable::featureCount(size_t position) const {
  const size_t end =
      position + 1 < rows_.size() ? rows_[position + 1].firstFeature : features_.size();
  return end - rows_[position].firstFeature;
}

int32_t RecordTable::featureType(size_t position, size_t j) const {
  return features_[rows_[position].firstFeature + j].type;
}

std::span<const uint8_t> RecordTable::featureBlob(size_t position, size_t j) const {
  const Feature& feature = features_[rows_[position].firstFeature + j];
  return asBytes(arena_).subspan(feature.offset, feature.length);
}

// The record is read again from its bytes, by the decoder of whole bodies, which reads what the
// table read when it took them.
MalwareRecord RecordTable::record(size_t position) const {
  MalwareRecord record;
  TlvInputStream in(recordBytes(position));
  try {
    in.readStruct(record, 0, kRequired);
  } catch (const TlvDecodeException&) {
    // Not reached: these bytes decoded as this record when the table took them.
  }
  return record;
}

MalwareRecord RecordTable::recordFields(size_t position) const {
  MalwareRecord record = this->record(position);
  record.features.clear();
  return record;
}

std::vector<MalwareRecord> RecordTable::records() const {
  std::vector<MalwareRecord> all;
  all.reserve(size());
  for (size_t position = 0; position < size(); ++position) all.push_back(record(position));
  return all;
}

void RecordTable::append(const MalwareRecord& record) {
  TlvOutputStream out;
  try {
    out.write(record, 0);
  } catch (const TlvDecodeException&) {
    throw std::bad_alloc();  // a text too long to encode: the record cannot be held
  }
  const std::span<const uint8_t> bytes = out.bytes();
  if (bytes.size() > UINT32_MAX - arena_.size()) throw std::bad_alloc();
  const size_t offset = arena_.size();
  arena_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Filling filling(*this);
  try {
    filling.readRecord(offset);
  } catch (const TlvDecodeException&) {
    throw std::bad_alloc();  // not reached: the encoder's own bytes decode
  }
}

int decodeRecordTable(std::string& body, RecordTable& table) {
  RecordTable filled;
  try {
    filled.arena_.swap(body);
    const std::span<const uint8_t> bytes = asBytes(filled.arena_);
    std::optional<TlvBytesView> value = UniAttribute::simpleEntry(bytes, kBodyKey);
    if (!value) return kDbFailed;
    size_t begin = 0;
    size_t size = 0;
    if (value->copied) {
      // The value was written byte by byte: its copy becomes the arena.
      std::string arena(value->copy.begin(), value->copy.end());
      value.reset();
      filled.arena_.swap(arena);
      size = filled.arena_.size();
    } else {
      begin = static_cast<size_t>(value->inPlace.data() - bytes.data());
      size = value->inPlace.size();
    }
    RecordTable::Filling(filled).readData(begin, size);
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the body: the caller tells it apart
  } catch (const std::exception&) {
    return kDbFailed;
  }
  table = std::move(filled);
  return kDbOk;
}

}  // namespace kiln
