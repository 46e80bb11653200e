// The database in its two forms. The first input byte picks the road, the rest is the payload:
//   0: the plain body (a UniAttribute with "amf") through decodeDatabaseBody and through the
//      record table the scanner loads, which must read the same records through every accessor,
//      and so must a table the records are appended to one by one; every feature header of
//      the result through decodeFeatureHeader and read in place as the rule index build does,
//      with the same results; and the records through an encode and decode that must give them
//      back;
//   1: a whole database file (header and enciphered body) through readAmfHeader and loadDatabase;
//   2: the plain body enciphered here with the pass phrase and written behind a header, so that
//      the file road reaches the decoder; loadDatabase must agree with decodeDatabaseBody.
#include "crypto/block_cipher.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "database/passphrase.h"
#include "database/record_table.h"
#include "tools/fixtures/test_files.h"

#include "fuzz/fuzz_support.h"
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

constexpr size_t kHeaderSize = 28;

// Results of a load through a memory file: the code and the records.
struct Loaded {
  int result = kDbFailed;
  std::vector<MalwareRecord> records;
};

Loaded loadFile(std::span<const uint8_t> file) {
  Loaded loaded;
  const int fd = fixtures::memoryFile(file);
  if (fd < 0) return loaded;
  AmfDatabase db;
  db.path = fuzz::descriptorPath(fd);
  int32_t dataVersion = 0, formatVersion = 0;
  const int header = readAmfHeader(db.path, dataVersion, formatVersion);
  fuzz::check(header == (file.size() < kHeaderSize ? kDbFailed : kDbOk), "readAmfHeader result");
  db.records.resize(1);  // a failed load must leave it in place
  loaded.result = loadDatabase(db, defaultPassphrase()).code();
  fuzz::check(loaded.result == kDbOk || db.records.size() == 1, "failed load changed records");
  loaded.records = std::move(db.records);
  ::close(fd);
  return loaded;
}

void decodeFeatures(const std::vector<MalwareRecord>& records) {
  FeatureStringLists lists;
  for (const MalwareRecord& record : records) {
    for (const FeatureHeader& feature : record.features) {
      std::optional<FeatureRule> rule;
      const int decoded = decodeFeatureHeader(lists, feature.type, feature.blob, rule);
      std::optional<FeatureRuleView> view;
      const int inPlace = decodeFeatureRuleInPlace(feature.type, feature.blob, view);
      fuzz::check(inPlace == decoded || (inPlace == kFeatureNotInPlace && decoded == kDbOk),
                  "the feature read in place and decoded disagree");
      fuzz::check(inPlace != kDbOk || (view.has_value() == rule.has_value() &&
                                       (!rule || view->index() == rule->index())),
                  "the feature read in place is another rule");
      if (decoded != kDbOk || !rule) continue;
      fuzz::check(featureType(*rule) == feature.type, "a rule decoded as another type");
      Bytes again;
      if (encodeFeatureRule(*rule, again) != kDbOk) continue;
      std::optional<FeatureRule> back;
      FeatureStringLists unused;
      fuzz::check(decodeFeatureHeader(unused, feature.type, again, back) == kDbOk && back == rule,
                  "a feature rule does not survive encode and decode");
    }
  }
}

// Every accessor of the table against the plain records: the scanner ranks by priority(), finds
// candidates through the features and reports recordFields(), each read on its own road.
void checkTable(const RecordTable& table, const std::vector<MalwareRecord>& records) {
  fuzz::check(table.size() == records.size(), "the record table holds another count");
  fuzz::check(table.records() == records, "the record table reads other records");
  for (size_t i = 0; i < records.size(); ++i) {
    const MalwareRecord& r = records[i];
    fuzz::check(
        table.id(i) == r.id && table.category(i) == r.category && table.priority(i) == r.priority,
        "the record table reads another id, category or priority");
    MalwareRecord fields = r;
    fields.features.clear();
    fuzz::check(table.recordFields(i) == fields, "the record table reports other fields");
    fuzz::check(table.featureCount(i) == r.features.size(), "another count of features");
    for (size_t j = 0; j < r.features.size(); ++j) {
      const std::span<const uint8_t> blob = table.featureBlob(i, j);
      fuzz::check(table.featureType(i, j) == r.features[j].type &&
                      Bytes(blob.begin(), blob.end()) == r.features[j].blob,
                  "the record table reads another feature");
    }
  }
}

// The records appended one by one, as an update adds them, read back the same.
void checkAppended(const std::vector<MalwareRecord>& records) {
  RecordTable table;
  for (const MalwareRecord& record : records) {
    if (!table.add(record).ok()) return;  // a text longer than the codec writes
  }
  checkTable(table, records);
}

void plainBody(std::string_view body) {
  std::vector<MalwareRecord> records;
  const int result = decodeDatabaseBody(body, records);
  std::string copy(body);
  RecordTable table;
  fuzz::check(decodeRecordTable(copy, table) == result,
              "decodeRecordTable and decodeDatabaseBody disagree");
  if (result != kDbOk) return;
  checkTable(table, records);
  checkAppended(records);
  decodeFeatures(records);
  std::string encoded;
  if (encodeDatabaseBody(records, encoded) != kDbOk) return;
  std::vector<MalwareRecord> again;
  fuzz::check(decodeDatabaseBody(encoded, again) == kDbOk && again == records,
              "the records do not survive encode and decode");
}

void encipheredPlainBody(std::string_view body) {
  const std::string cipher = encipherString(body, defaultPassphrase());
  std::string file(kHeaderSize, '\0');
  file += cipher;
  const Loaded loaded = loadFile(fuzz::bytesOf(file));
  std::vector<MalwareRecord> direct;
  const int result = body.empty() ? kDbFailed : decodeDatabaseBody(body, direct);
  fuzz::check(loaded.result == result, "loadDatabase and decodeDatabaseBody disagree");
  fuzz::check(result != kDbOk || loaded.records == direct, "loaded records differ");
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      kiln::plainBody(payload);
      break;
    case 1:
      kiln::loadFile(kiln::fuzz::bytesOf(payload));
      break;
    default:
      kiln::encipheredPlainBody(payload);
      break;
  }
  return 0;
}
