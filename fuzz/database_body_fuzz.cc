// The database in its two forms. The first input byte picks the road, the rest is the payload:
//   0: the plain body (a UniAttribute with "amf") through decodeDatabaseBody, every feature
//      header of the result through decodeFeatureHeader as the rule index build does, and the
//      records through an encode and decode that must give them back;
//   1: a whole database file (header and enciphered body) through readAmfHeader and loadDatabase;
//   2: the plain body enciphered here with the pass phrase and written behind a header, so that
//      the file road reaches the decoder; loadDatabase must agree with decodeDatabaseBody.
#include "crypto/block_cipher.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "database/passphrase.h"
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
      if (decodeFeatureHeader(lists, feature.type, feature.blob, rule) != kDbOk) continue;
      if (!rule) continue;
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

void plainBody(std::string_view body) {
  std::vector<MalwareRecord> records;
  if (decodeDatabaseBody(body, records) != kDbOk) return;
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
