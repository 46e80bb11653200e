#include "database/record_table.h"

#include "base/bytes.h"
#include "codec/tlv_output_stream.h"
#include "codec/uni_attribute.h"

#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

namespace kiln {
namespace {

constexpr const char* kBodyKey = "amf";

// Whether `n` can be an offset of the table (32 bits), on targets of either width.
constexpr bool fitsOffset(uint64_t n) { return n <= UINT32_MAX; }

// How deep a record of a body lies: inside the MalwareData struct and its list of records. Every
// read of a record's bytes starts there, as the plain decoder's does, because the depth limit
// decides which fields of a deeply nested record can be reached: a record read again at depth 0
// reaches fields that its first read could not, and then holds other values.
constexpr int kRecordDepth = 2;

// The structs of the body read in place: texts and blobs as views into the body, lists handed on
// one element at a time.
using FeatureView = FeatureHeaderOf<TlvBytesView>;
using RecordView = MalwareRecordOf<std::string_view, TlvEach<FeatureView>>;
using DataView = MalwareDataOf<TlvEach<RecordView>>;

// The field of MalwareRecord that holds its features.
constexpr uint8_t kFeaturesTag = 7;
}  // namespace

int recordTableResult(const RecordTableStatus& status) {
  switch (status.code()) {
    case RecordTableCode::kOk:
      return kDbOk;
    case RecordTableCode::kNoBodyEntry:
    case RecordTableCode::kDoesNotDecode:
    case RecordTableCode::kTooLarge:
    case RecordTableCode::kCannotEncode:
      return kDbFailed;
  }
  return kDbFailed;
}

// Reads records out of the table's arena into its rows. A blob written as a list of int8 fields
// has no run of bytes in the arena to view: its copy is added after the arena's end. What would
// lie past the 32-bit offsets is not taken, and the read then gives kTooLarge.
class RecordTable::Filling {
 public:
  explicit Filling(RecordTable& table) : table_(table), fits_(fitsOffset(table.arena_.size())) {}
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

  // The MalwareData value at [begin, begin + size) of the arena. Throws the codec's exceptions.
  RecordTableStatus readData(size_t begin, size_t size) {
    base_ = begin;
    end_ = begin + size;
    TlvInputStream in(bytes().subspan(begin, size));
    DataView data;
    data.records.fresh = freshRecord();
    data.records.take = [this](RecordView&, size_t offset) { takeRecord(offset); };
    in.read(data, 0, kRequired);
    table_.bounds_[kBodyRows] = static_cast<uint32_t>(table_.rows_.size());
    table_.bounds_[kBodyEnd] = static_cast<uint32_t>(fits_ ? end_ : 0);
    return finish();
  }

  // The one MalwareRecord struct from `begin` on. Throws the codec's exceptions.
  RecordTableStatus readRecord(size_t begin) {
    base_ = begin;
    end_ = table_.arena_.size();
    TlvInputStream in(bytes().subspan(begin), kRecordDepth);
    RecordView record = freshRecord();
    in.readStruct(record, 0, kRequired);
    takeRecord(0);
    return finish();
  }

 private:
  std::span<const uint8_t> bytes() const { return asBytes(table_.arena_); }

  RecordView freshRecord() {
    RecordView record;
    record.features.take = [this](FeatureView& feature, size_t) { takeFeature(feature); };
    return record;
  }

  void takeRecord(size_t offset) {
    table_.rows_.push_back(Row{static_cast<uint32_t>(base_ + offset)});
    feature_ = 0;
  }

  void takeFeature(const FeatureView& feature) {
    const uint32_t index = feature_++;
    if (!fits_ || !feature.blob.copied) return;
    const std::span<const uint8_t> blob = feature.blob.bytes();
    const size_t offset = table_.arena_.size() + spill_.size();
    if (!fitsOffset(uint64_t{offset} + blob.size())) {
      fits_ = false;
      return;
    }
    spill_.insert(spill_.end(), blob.begin(), blob.end());
    table_.spills_.push_back(Spill{static_cast<uint32_t>(table_.rows_.size()), index,
                                   static_cast<uint32_t>(offset),
                                   static_cast<uint32_t>(blob.size())});
  }

  RecordTableStatus finish() {
    if (!fits_ || spill_.size() > UINT32_MAX - table_.arena_.size()) {
      return {RecordTableCode::kTooLarge, "records above the 4 GiB a table holds"};
    }
    table_.arena_.append(reinterpret_cast<const char*>(spill_.data()), spill_.size());
    return {};
  }

  RecordTable& table_;
  size_t base_ = 0;       // where the bytes being read begin in the arena
  size_t end_ = 0;        // and where they end
  uint32_t feature_ = 0;  // the place of the next feature in its record
  Bytes spill_;
  bool fits_ = true;  // every offset taken so far fits in 32 bits
};

// From the record's start to the end of the value it was read in: the reader must see what the
// table's first reader saw, or a record that the value cuts short would read on into what follows.
std::span<const uint8_t> RecordTable::recordBytes(size_t position) const {
  if (position >= rows_.size()) return {};
  const size_t offset = rows_[position].offset;
  const bool body = bounds_.size() == 2 && position < bounds_[kBodyRows];
  const size_t end = body ? bounds_[kBodyEnd] : image_.size();
  if (offset > end || end > image_.size()) return {};  // only in a damaged cache
  return image_.span().subspan(offset, end - offset);
}

// The spills are in the order of their records and places.
std::span<const uint8_t> RecordTable::spilled(size_t position, size_t index) const {
  const auto it =
      std::lower_bound(spills_.begin(), spills_.end(), std::pair<size_t, size_t>(position, index),
                       [](const Spill& s, const std::pair<size_t, size_t>& at) {
                         return std::pair<size_t, size_t>(s.row, s.index) < at;
                       });
  if (it == spills_.end() || it->row != position || it->index != index) return {};
  if (it->offset > image_.size() || it->length > image_.size() - it->offset) return {};
  return image_.span().subspan(it->offset, it->length);
}

bool RecordTable::ownsImage() const {
  return image_.data() == reinterpret_cast<const uint8_t*>(arena_.data()) || image_.empty();
}

void RecordTable::syncImage() {
  image_.view(reinterpret_cast<const uint8_t*>(arena_.data()), arena_.size());
}

// A table viewing a mapped file keeps its views; one that owns its arena views the copy.
RecordTable::RecordTable(const RecordTable& other)
    : rows_(other.rows_),
      spills_(other.spills_),
      arena_(other.arena_),
      image_(other.image_),
      bounds_(other.bounds_) {
  if (other.ownsImage()) syncImage();
}

RecordTable& RecordTable::operator=(const RecordTable& other) {
  if (this != &other) *this = RecordTable(other);
  return *this;
}

RecordTable::RecordTable(RecordTable&& other) noexcept
    : rows_(std::move(other.rows_)),
      spills_(std::move(other.spills_)),
      bounds_(std::move(other.bounds_)) {
  const bool owned = other.ownsImage();
  arena_.swap(other.arena_);
  image_ = std::move(other.image_);
  if (owned) syncImage();
  other.syncImage();
}

RecordTable& RecordTable::operator=(RecordTable&& other) noexcept {
  if (this != &other) {
    const bool owned = other.ownsImage();
    rows_ = std::move(other.rows_);
    spills_ = std::move(other.spills_);
    bounds_ = std::move(other.bounds_);
    arena_.swap(other.arena_);
    std::string().swap(other.arena_);
    image_ = std::move(other.image_);
    if (owned) syncImage();
    other.syncImage();
  }
  return *this;
}

// The same reader as the table's first, from the same depth: it read these bytes as this record.
RecordTable::Numbers RecordTable::numbers(size_t position) const {
  RecordView record;
  record.features.take = [](FeatureView&, size_t) {};
  TlvInputStream in(recordBytes(position), kRecordDepth);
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

// The same reader as the table's first, from the same depth; bytes of a damaged cache file that
// do not decode give no features.
void RecordTable::features(size_t position, std::vector<FeatureSpan>& out) const {
  out.clear();
  TlvEach<FeatureView> features;
  features.take = [&](FeatureView& feature, size_t) {
    const size_t index = out.size();
    out.push_back(
        {feature.type, feature.blob.copied ? spilled(position, index) : feature.blob.inPlace});
  };
  // Inside the record's struct, as its reader stands after the struct's head. The fields before
  // the features are skipped as any field is, which passes the bytes that reading them passes
  // (the record was read whole when the table took it), and those after them are not needed.
  TlvInputStream in(recordBytes(position), kRecordDepth + 1);
  try {
    if (in.readHead().type != kTlvStructBegin) return;
    in.readList(features, kFeaturesTag, kRequired);
  } catch (const TlvDecodeException&) {
    out.clear();
  }
}

size_t RecordTable::featureCount(size_t position) const {
  std::vector<FeatureSpan> all;
  features(position, all);
  return all.size();
}

int32_t RecordTable::featureType(size_t position, size_t j) const {
  std::vector<FeatureSpan> all;
  features(position, all);
  return j < all.size() ? all[j].type : 0;
}

std::span<const uint8_t> RecordTable::featureBlob(size_t position, size_t j) const {
  std::vector<FeatureSpan> all;
  features(position, all);
  return j < all.size() ? all[j].blob : std::span<const uint8_t>();
}

// The record is read again from its bytes by the decoder of whole bodies, from the same depth: it
// reads what the table read when it took them.
MalwareRecord RecordTable::record(size_t position) const {
  MalwareRecord record;
  TlvInputStream in(recordBytes(position), kRecordDepth);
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

RecordTableStatus RecordTable::add(const MalwareRecord& record) {
  TlvOutputStream out;
  try {
    out.write(record, 0);
  } catch (const TlvDecodeException& e) {
    return {RecordTableCode::kCannotEncode, e.what()};
  }
  const std::span<const uint8_t> bytes = out.bytes();
  if (bytes.size() > UINT32_MAX - arena_.size()) {
    return {RecordTableCode::kTooLarge, "records above the 4 GiB a table holds"};
  }
  const size_t rows = rows_.size();
  const size_t spills = spills_.size();
  const size_t offset = arena_.size();
  arena_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  RecordTableStatus filled;
  try {
    filled = Filling(*this).readRecord(offset);
  } catch (const TlvDecodeException& e) {
    // Not reached: the encoder's own bytes decode.
    filled = RecordTableStatus(RecordTableCode::kDoesNotDecode, e.what());
  }
  if (!filled.ok()) {
    rows_.resize(rows);
    spills_.resize(spills);
    arena_.resize(offset);
  }
  syncImage();
  return filled;
}

void RecordTable::append(const MalwareRecord& record) {
  if (RecordTableStatus added = add(record); !added.ok()) throw std::length_error(added.message());
}

RecordTableStatus readRecordTable(std::string& body, RecordTable& table) {
  RecordTable filled;
  RecordTableStatus status;
  try {
    filled.arena_.swap(body);
    const std::span<const uint8_t> bytes = asBytes(filled.arena_);
    std::optional<TlvBytesView> value = UniAttribute::simpleEntry(bytes, kBodyKey);
    if (!value) return {RecordTableCode::kNoBodyEntry, "no \"amf\" entry"};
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
    status = RecordTable::Filling(filled).readData(begin, size);
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the body: the caller tells it apart
  } catch (const std::exception& e) {
    return {RecordTableCode::kDoesNotDecode, e.what()};
  }
  if (!status.ok()) return status;
  filled.syncImage();
  table = std::move(filled);
  return {};
}

int decodeRecordTable(std::string& body, RecordTable& table) {
  return recordTableResult(readRecordTable(body, table));
}

}  // namespace kiln
