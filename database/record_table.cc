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

size_t RecordTable::endOf(size_t position) const {
  return position + 1 < rows_.size() ? rows_[position + 1].offset : arena_.size();
}

std::span<const uint8_t> RecordTable::featureBlob(size_t position, size_t j) const {
  const Row& row = rows_[position];
  const size_t index = row.firstFeature + j;
  const size_t begin = features_[index].offset;
  const size_t end = j + 1 < row.featureCount ? features_[index + 1].offset : endOf(position);
  return asBytes(std::string_view(arena_).substr(begin, end - begin));
}

std::string_view RecordTable::text(size_t position, size_t k) const {
  const Row& row = rows_[position];
  size_t begin = row.offset;
  for (size_t i = 0; i < k; ++i) begin += row.textLengths[i];
  return std::string_view(arena_).substr(begin, row.textLengths[k]);
}

uint32_t RecordTable::store(std::string_view text) {
  if (text.size() > UINT32_MAX - arena_.size()) throw std::bad_alloc();
  arena_.append(text);
  return static_cast<uint32_t>(text.size());
}

void RecordTable::append(const MalwareRecord& record) {
  if (features_.size() > UINT32_MAX - record.features.size()) throw std::bad_alloc();
  Row row;
  row.id = record.id;
  row.number1 = record.number1;
  row.category = record.category;
  row.number3 = record.number3;
  row.number4 = record.number4;
  row.priority = record.priority;
  row.offset = static_cast<uint32_t>(arena_.size());
  row.textLengths = {store(record.text5), store(record.text6), store(record.text8),
                     store(record.text10)};
  row.firstFeature = static_cast<uint32_t>(features_.size());
  row.featureCount = static_cast<uint32_t>(record.features.size());
  for (const FeatureHeader& header : record.features) {
    const auto offset = static_cast<uint32_t>(arena_.size());
    const auto* bytes = reinterpret_cast<const char*>(header.blob.data());
    store(std::string_view(bytes, header.blob.size()));
    features_.push_back(Feature{header.type, offset});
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
  record.text5 = text(position, 0);
  record.text6 = text(position, 1);
  record.text8 = text(position, 2);
  record.text10 = text(position, 3);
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
