#include "database/record_table.h"

#include "base/bytes.h"
#include "codec/uni_attribute.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace kiln {
namespace {

constexpr const char* kBodyKey = "amf";

// The table the records being decoded on this thread go to, and the record each is read into
// first. The codec reads a list into a vector of default-made elements, so an element finds its
// destination here; set only for the length of one decodeRecordTable.
struct Filling {
  RecordTable table;
  MalwareRecord scratch;
};
thread_local Filling* filling = nullptr;

class FillingScope {
 public:
  explicit FillingScope(Filling& f) : previous_(filling) { filling = &f; }
  ~FillingScope() { filling = previous_; }
  FillingScope(const FillingScope&) = delete;
  FillingScope& operator=(const FillingScope&) = delete;

 private:
  Filling* previous_;
};

// Read like a MalwareRecord, with the same fields, into the one scratch record, which then goes
// to the table: no record of its own is kept per element.
struct StreamedRecord {
  static constexpr const char* kTypeName = MalwareRecord::kTypeName;

  template <class Self, class Fields>
  static void fields(Self&, Fields& f) {
    MalwareRecord& record = filling->scratch;
    // A missing optional field leaves its value alone: it must not keep the last record's.
    record.text8.clear();
    record.priority = 0;
    record.text10.clear();
    MalwareRecord::fields(record, f);
    filling->table.append(record);
  }
};

// Read like MalwareData.
struct StreamedData {
  static constexpr const char* kTypeName = MalwareData::kTypeName;
  std::vector<StreamedRecord> records;

  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.records, kRequired);
  }
};

}  // namespace

int32_t RecordTable::featureType(size_t position, size_t j) const {
  return features_[rows_[position].firstFeature + j].type;
}

std::span<const uint8_t> RecordTable::featureBlob(size_t position, size_t j) const {
  return asBytes(text(features_[rows_[position].firstFeature + j].blob));
}

RecordTable::Span RecordTable::store(const void* data, size_t length) {
  if (length > UINT32_MAX - arena_.size()) throw std::bad_alloc();
  const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(length)};
  arena_.append(static_cast<const char*>(data), length);
  return span;
}

void RecordTable::append(const MalwareRecord& record) {
  Row row;
  row.id = record.id;
  row.number1 = record.number1;
  row.category = record.category;
  row.number3 = record.number3;
  row.number4 = record.number4;
  row.priority = record.priority;
  row.text5 = store(record.text5.data(), record.text5.size());
  row.text6 = store(record.text6.data(), record.text6.size());
  row.text8 = store(record.text8.data(), record.text8.size());
  row.text10 = store(record.text10.data(), record.text10.size());
  if (features_.size() > UINT32_MAX - record.features.size()) throw std::bad_alloc();
  row.firstFeature = static_cast<uint32_t>(features_.size());
  row.featureCount = static_cast<uint32_t>(record.features.size());
  for (const FeatureHeader& header : record.features) {
    features_.push_back(Feature{header.type, store(header.blob.data(), header.blob.size())});
  }
  rows_.push_back(row);
}

MalwareRecord RecordTable::recordFields(size_t position) const {
  const Row& row = rows_[position];
  MalwareRecord record;
  record.id = row.id;
  record.number1 = row.number1;
  record.category = row.category;
  record.number3 = row.number3;
  record.number4 = row.number4;
  record.priority = row.priority;
  record.text5 = text(row.text5);
  record.text6 = text(row.text6);
  record.text8 = text(row.text8);
  record.text10 = text(row.text10);
  return record;
}

MalwareRecord RecordTable::record(size_t position) const {
  MalwareRecord record = recordFields(position);
  record.features.resize(featureCount(position));
  for (size_t j = 0; j < record.features.size(); ++j) {
    const std::span<const uint8_t> blob = featureBlob(position, j);
    record.features[j].type = featureType(position, j);
    record.features[j].blob.assign(blob.begin(), blob.end());
  }
  return record;
}

std::vector<MalwareRecord> RecordTable::records() const {
  std::vector<MalwareRecord> all;
  all.reserve(size());
  for (size_t position = 0; position < size(); ++position) all.push_back(record(position));
  return all;
}

int decodeRecordTable(std::string& body, RecordTable& table) {
  Filling filled;
  try {
    const size_t size = body.size();
    UniAttribute packet;
    packet.decode(asBytes(body));
    std::string().swap(body);
    // The texts and blobs of the records are bytes of the body.
    filled.table.reserveArena(size);
    const FillingScope scope(filled);
    StreamedData data;
    packet.get(kBodyKey, data);
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the body: the caller tells it apart
  } catch (const std::exception&) {
    return kDbFailed;
  }
  table = std::move(filled.table);
  return kDbOk;
}

}  // namespace kiln
