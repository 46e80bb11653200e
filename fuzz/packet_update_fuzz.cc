// The server update: one packet carrying "vsi" (VirusServerInfo) and "vil" (list of VirusInfo),
// each read by decodePacketValue, the decoder the update entry point reads its two packets with
// (a value that does not decode is taken at its defaults), then merged by applyMalwareUpdate into
// a database that already holds records. Afterwards the records must be sorted by id, every
// feature blob the update wrote must decode as its type, and the database body must survive an
// encode and decode unchanged.
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "packets/packet_value.h"
#include "packets/packets.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiln {
namespace {

// Records already in the database, so that replacing and deleting find something.
std::vector<MalwareRecord> loadedRecords() {
  std::vector<MalwareRecord> records(3);
  for (int32_t i = 0; i < 3; ++i) {
    records[i].id = 7 - 3 * i;  // 7, 4, 1: the update must sort them
    records[i].category = 3;
    records[i].text5 = "loaded-" + std::to_string(i);
  }
  return records;
}

void checkUpdated(const AmfDatabase& db, const VirusServerInfo& serverInfo) {
  fuzz::check(db.header.dataVersion == serverInfo.dataVersion, "dataVersion not taken");
  for (size_t i = 1; i < db.records.size(); ++i) {
    fuzz::check(db.records[i - 1].id <= db.records[i].id, "records not sorted by id");
  }
  for (const MalwareRecord& record : db.records) {
    for (const FeatureHeader& feature : record.features) {
      FeatureStringLists lists;
      std::optional<FeatureRule> rule;
      fuzz::check(decodeFeatureHeader(lists, feature.type, feature.blob, rule) == kDbOk,
                  "a feature blob written by the update does not decode");
      fuzz::check(rule.has_value() && featureType(*rule) == feature.type,
                  "a feature blob decodes as another type");
    }
  }
  std::string body;
  if (encodeDatabaseBody(db.records, body) != kDbOk) return;
  std::vector<MalwareRecord> decoded;
  fuzz::check(decodeDatabaseBody(body, decoded) == kDbOk, "an encoded body does not decode");
  fuzz::check(decoded == db.records, "the body round trip changed the records");
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const std::span<const uint8_t> bytes(data, size);
  VirusServerInfo serverInfo;
  decodePacketValue(bytes, kServerInfoKey, serverInfo);
  std::vector<VirusInfo> virusList;
  decodePacketValue(bytes, kVirusListKey, virusList);
  AmfDatabase db;
  db.records = loadedRecords();
  applyMalwareUpdate(db, serverInfo, virusList);
  checkUpdated(db, serverInfo);
  return 0;
}
