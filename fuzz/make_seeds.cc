// amscan_fuzz_seeds DIR: writes the seed corpus of every fuzz target to DIR/<target>/, made with
// the project's own builders: packets through UniAttribute, databases through the database
// encoder, packages, DEX images and signature blocks through tools/fixtures. Exits non-zero when
// a seed cannot be made or written.
#include "codec/tlv_output_stream.h"
#include "codec/uni_attribute.h"
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"
#include "database/amf_database.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "engine/index_cache.h"
#include "engine/scanner.h"
#include "packets/packets.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/scan_world.h"
#include "fuzz/seed_packages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::fuzz {
namespace {

bool writeSeed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

VirusFeature feature(int16_t code, std::string text) {
  VirusFeature f;
  f.code = code;
  f.text = std::move(text);
  return f;
}

VirusInfo info(int32_t id, int32_t action, std::vector<VirusFeature> features) {
  VirusInfo v;
  v.id = id;
  v.name1 = "name-" + std::to_string(id);
  v.text4 = "desc";
  v.category = id % 4 == 0 ? 3 : 2;
  v.priority = id;
  v.action = action;
  v.text8 = "kind";
  v.text13 = "note";
  v.features = std::move(features);
  return v;
}

// One element per feature kind, deletes, a skipped element and one that does not convert.
std::vector<VirusInfo> updateList() {
  return {
      info(4, kActionAddOrReplace, {feature(17385, "com.bad.app|com.worse.app")}),
      info(9, kActionAddOrReplace, {feature(17386, "0123456789ABCDEF0123456789ABCDEF")}),
      info(2, kActionAddOrReplace, {feature(17387, "1024|-5| 77x")}),
      info(12, kActionAddOrReplace,
           {feature(17388, "com.evil.|org.spy."), feature(17389, "Payload|.Miner")}),
      info(5, kActionAddOrReplace, {feature(17390, "lib/x86/libhide.so|*|3f2a")}),
      info(6, kActionAddOrReplace, {feature(17391, "one\\|two|three|back\\\\")}),
      info(7, kActionAddOrReplace, {feature(17392, "10-20|30"), feature(17393, "2|a|b|c")}),
      info(1, kActionDelete, {}),
      info(8, 0, {feature(17385, "ignored")}),
      info(10, kActionAddOrReplace, {feature(17393, "0|a")}),
      info(11, kActionAddOrReplace, {feature(1001, "no code bit")}),
      info(4, kActionAddOrReplace, {feature(17390, "x|12")}),
  };
}

VirusServerInfo serverInfo() {
  VirusServerInfo s;
  s.text0 = "server";
  s.number1 = 1;
  s.dataVersion = 20261222;
  s.text4 = "a";
  return s;
}

std::vector<MalwareRecord> databaseRecords() {
  std::vector<MalwareRecord> records;
  for (const VirusInfo& v : updateList()) {
    MalwareRecord record;
    if (buildMalwareRecord(v, record)) records.push_back(record);
  }
  return records;
}

Bytes withLead(uint8_t lead, const std::string& body) {
  Bytes bytes(body.size() + 1);
  bytes[0] = lead;
  std::copy(body.begin(), body.end(), bytes.begin() + 1);
  return bytes;
}

bool packetSeeds(const std::filesystem::path& dir) {
  bool ok = true;
  {
    UniAttribute packet;
    packet.put(kServerInfoKey, serverInfo());
    packet.put(kVirusListKey, updateList());
    ok &= writeSeed(dir, "full", packet.encode());
  }
  {
    UniAttribute packet;
    packet.put(kServerInfoKey, serverInfo());
    packet.put(kVirusListKey, std::vector<VirusInfo>{});
    ok &= writeSeed(dir, "empty-list", packet.encode());
  }
  for (size_t i = 0; i < updateList().size(); ++i) {
    UniAttribute packet;
    packet.put(kVirusListKey, std::vector<VirusInfo>{updateList()[i]});
    ok &= writeSeed(dir, "one-" + std::to_string(i), packet.encode());
  }
  return ok;
}

// A body of one record that holds, after its features, a struct nested `levels` deep under a
// repeated tag 7, with a priority of -90 in its innermost level, then the ends and an advice
// text. Near the codec's depth limit, where which fields a reader reaches depends on the depth it
// reads the record from.
std::string deepNestBody(const MalwareRecord& record, int levels) {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeHead(kTlvList, 0);
  value.writeInt32(1, 0);
  value.writeHead(kTlvStructBegin, 0);
  const int32_t numbers[] = {record.id, record.number1, record.category, record.number3,
                             record.number4};
  for (uint8_t tag = 0; tag < 5; ++tag) value.writeInt32(numbers[tag], tag);
  value.writeString(record.text5, 5);
  value.writeString(record.text6, 6);
  value.writeStructList(record.features, 7);
  value.writeHead(kTlvStructBegin, 7);
  for (int level = 1; level < levels; ++level) value.writeHead(kTlvStructBegin, 0);
  value.writeInt32(-90, 9);
  for (int level = 0; level < levels; ++level) value.writeHead(kTlvStructEnd, 0);
  value.writeString("advice", 10);
  value.writeHead(kTlvStructEnd, 0);
  value.writeHead(kTlvStructEnd, 0);
  TlvOutputStream packet;
  packet.writeBytesMap({{"amf", value.toBytes()}}, 0);
  const Bytes bytes = packet.toBytes();
  return std::string(bytes.begin(), bytes.end());
}

bool databaseSeeds(const std::filesystem::path& dir) {
  std::string full, empty;
  if (encodeDatabaseBody(databaseRecords(), full) != kDbOk ||
      encodeDatabaseBody({}, empty) != kDbOk) {
    return false;
  }
  bool ok = writeSeed(dir, "plain-full", withLead(0, full)) &&
            writeSeed(dir, "plain-empty", withLead(0, empty)) &&
            writeSeed(dir, "enciphered-full", withLead(2, full));
  // A record lies 3 levels deep: nests of 61 levels are skipped, 62 and 64 stop the skip at
  // different levels for a reader that starts from depth 0.
  for (const int levels : {kTlvMaxDepth - 3, kTlvMaxDepth - 2, kTlvMaxDepth}) {
    const std::string body = deepNestBody(databaseRecords().front(), levels);
    ok = ok && writeSeed(dir, "plain-nest-" + std::to_string(levels), withLead(0, body));
  }
  // The file road: a database written by saveDatabase, read back whole.
  const std::filesystem::path file = dir.parent_path() / "seed-database.amf";
  AmfDatabase db;
  db.path = file.string();
  db.records = databaseRecords();
  db.header.dataVersion = 7;
  if (saveDatabase(db, defaultPassphrase()) != kDbOk) return false;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code error;
  std::filesystem::remove(file, error);
  return ok && !bytes.empty() && writeSeed(dir, "file-full", withLead(1, bytes));
}

// Rule files of the amscan tool, in its JSON form.
// Conversations with the service: a session with a stream, the plain and newline forms, a stream
// cut short, a command with no terminator, the commands that name a path.
bool daemonProtocolSeeds(const std::filesystem::path& dir) {
  using namespace std::string_literals;
  const std::pair<const char*, std::string> files[] = {
      {"session", "zIDSESSION\0zPING\0zINSTREAM\0\0\0\0\3PK\3\0\0\0\0zVERSION\0zEND\0"s},
      {"plain", "PING\nnVERSIONCOMMANDS\nnSTATS\nFILDES\n"s},
      {"cut-stream", "zJSCAN INSTREAM\0\0\0\1\0abc"s},
      {"no-terminator", "zPI\0NG"s},
      {"paths", "zSCAN /srv/a.apk\0nCONTSCAN /srv\nMULTISCAN /srv/x\0y\nzSCAN \0"s},
  };
  bool ok = true;
  for (const auto& [name, text] : files) ok &= writeSeed(dir, name, Bytes(text.begin(), text.end()));
  return ok;
}

bool ruleFileSeeds(const std::filesystem::path& dir) {
  const char* files[][2] = {
      {"all-kinds",
       R"({"dataVersion": 20261222, "records": [
 {"action": "add", "id": 1001, "category": 3, "priority": 5, "number1": 1, "number3": 2,
  "number4": 3, "text5": "Android.Trojan.X", "text6": "d", "text8": "k", "text10": "n",
  "features": [{"kind": "PackageName", "text": "com.bad.app|com.worse.app"},
               {"kind": "CertMd5", "text": "0123456789ABCDEF0123456789ABCDEF"},
               {"kind": "ApkSize", "text": "4096"},
               {"kind": "ClassPrefix", "text": "com.evil.|com.bad."},
               {"kind": "ClassSuffix", "text": "Payload"},
               {"kind": "ZipEntry", "text": "lib/x86/libhide.so|*|3f2a"},
               {"kind": "ConstantString", "text": "one\|two|three"},
               {"kind": "ApkVersion", "text": "10-20|30"},
               {"kind": "MinClassSuffix", "text": "2|a|b"}]},
 {"action": "delete", "id": 1002},
 {"id": -5, "category": 2, "features": []}]})"},
      {"empty", R"({"dataVersion": 1, "records": []})"},
      {"refused", R"({"records": [{"id": 1, "features": [{"kind": "Nope", "text": ""}]}]})"},
  };
  bool ok = true;
  for (const auto& [name, text] : files) {
    const std::string_view view(text);
    ok &= writeSeed(dir, name, Bytes(view.begin(), view.end()));
  }
  return ok;
}

// Valid records of both kinds by the fuzz publisher key, and one of them damaged.
bool signatureSeeds(const std::filesystem::path& dir) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::fromPem(kFuzzPublisherKeyPem);
  if (!signer) return false;
  const Bytes content = {'a', 'm', 'f', 0, 3, 0, 0, 0, 9};
  bool ok = true;
  int n = 0;
  for (SignedKind kind : {SignedKind::kDatabaseFile, SignedKind::kUpdateList}) {
    std::optional<SignatureRecord> record = signContent(*signer, kind, 20261222, content);
    if (!record) return false;
    Bytes seed = {static_cast<uint8_t>(kind == SignedKind::kDatabaseFile ? 0 : 1)};
    const Bytes bytes = record->encode();
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    seed.insert(seed.end(), content.begin(), content.end());
    ok = ok && writeSeed(dir, "valid-" + std::to_string(n++), seed);
    seed[40] ^= 1;
    ok = ok && writeSeed(dir, "flipped-" + std::to_string(n++), seed);
  }
  return ok;
}

// The cache files of the rule file seed's kinds and of an empty database, as a scanner writes them.
bool indexCacheSeeds(const std::filesystem::path& dir) {
  const fixtures::TempDir scratch;
  const std::vector<std::vector<VirusInfo>> databases = {
      {testing::virusInfo(1, 3,
                          {testing::serverFeature(1001, "com.bad.app|com.worse.app"),
                           testing::serverFeature(1002, "0123456789ABCDEF0123456789ABCDEF"),
                           testing::serverFeature(1008, "10-20|30")}),
       testing::virusInfo(2, 2,
                          {testing::serverFeature(1004, "com.evil.|com.bad."),
                           testing::serverFeature(1005, "Payload"),
                           testing::serverFeature(1003, "4096")}),
       testing::virusInfo(3, 7,
                          {testing::serverFeature(1006, "lib/x86/libhide.so|*|3f2a"),
                           testing::serverFeature(1007, "one|two"),
                           testing::serverFeature(1009, "2|a|b")})},
      {}};
  bool ok = true;
  for (size_t n = 0; n < databases.size(); ++n) {
    const std::string db = scratch.file("amf" + std::to_string(n) + ".db");
    ScanOptions options;
    options.indexCacheDirectory = scratch.file("cache");
    Scanner scanner(db, options);
    ok = ok && testing::createDatabase(db, databases[n]) == kDbOk && scanner.initialize().ok();
    std::ifstream in(indexCachePath(options.indexCacheDirectory, db), std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = ok && !image.empty() && writeSeed(dir, "cache-" + std::to_string(n), image);
  }
  return ok;
}

}  // namespace
}  // namespace kiln::fuzz

int main(int argc, char** argv) {
  using namespace kiln::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: amscan_fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  bool ok = packetSeeds(root / "packet_update") && databaseSeeds(root / "database_body");
  ok = ok && writePackageSeeds(root, writeSeed) && ruleFileSeeds(root / "rule_file");
  ok = ok && signatureSeeds(root / "signature_record");
  ok = ok && daemonProtocolSeeds(root / "daemon_protocol");
  ok = ok && writeScanSeeds(root, writeSeed);
  ok = ok && indexCacheSeeds(root / "index_cache");
  if (!ok) {
    std::fprintf(stderr, "amscan_fuzz_seeds: a seed could not be made or written\n");
    return 1;
  }
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
