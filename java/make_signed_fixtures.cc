// Writes the inputs of the signed-update JVM test into the directory named by the first argument,
// signed with the publisher's private key in the PEM file named by the second (the key the test
// copy of the JNI library trusts):
//
//   vsi_base.bin  vil_base.bin       signed, data version 100: creates the database (record 12)
//   vsi_next.bin  vil_next.bin       signed, data version 101: adds record 14
//   vsi_unsigned.bin                 vsi_next without its signature
//   vsi_other.bin                    vsi_next signed by another key
//   vil_flipped.bin                  vil_next with one byte flipped
//   vsi_sigflip.bin                  vsi_next with one byte of its signature flipped
//   vsi_repeat.bin vil_repeat.bin    signed, data version 100 again (adds record 15)
//   vsi_lower.bin  vil_lower.bin     signed, data version 99 (deletes record 12)
//   signed.db signed.db.sig          a database of record 12 and its valid signature
//   forged.db forged.db.sig          the same database deciphered, edited (record 12 becomes
//                                    category 7) and enciphered again, with the original .sig
//   ak_name.bin                      a request that records 12, 14 and 15 match by name
//   qsr_12.bin qsr_14.bin qsr_12_forged.bin   the verdicts for it
//   vci_100.bin vci_101.bin          the header packets of data version 100 and 101
#include "codec/uni_attribute.h"
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"
#include "database/amf_database.h"
#include "database/feature_records.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "database/signature_checks.h"
#include "packets/packets.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

using testing::serverFeature;
using testing::virusInfo;

template <class T>
Bytes packet(const char* key, const T& value) {
  UniAttribute p;
  p.put(key, value);
  return p.encode();
}

class Writer {
 public:
  Writer(std::string dir, const Ed25519Signer& signer) : dir_(std::move(dir)), signer_(signer) {}

  bool ok() const { return ok_; }

  void write(const std::string& name, const Bytes& bytes) {
    if (ok_ && fixtures::writeBytes(dir_ + "/" + name, bytes)) return;
    if (ok_) std::fprintf(stderr, "make_signed_fixtures: cannot write %s\n", name.c_str());
    ok_ = false;
  }

  // The "vsi" packet of `dataVersion` signed by `by` over `list`.
  Bytes serverInfo(int32_t dataVersion, const Bytes& list, const Ed25519Signer* by) {
    VirusServerInfo server;
    server.dataVersion = dataVersion;
    if (by != nullptr) {
      std::optional<SignatureRecord> record =
          signContent(*by, SignedKind::kUpdateList, dataVersion, list);
      if (!record) ok_ = false;
      if (record) server.updateSignature = record->encode();
    }
    return packet(kServerInfoKey, server);
  }

  void update(const std::string& suffix, int32_t dataVersion, const std::vector<VirusInfo>& list) {
    const Bytes vil = packet(kVirusListKey, list);
    write("vil_" + suffix + ".bin", vil);
    write("vsi_" + suffix + ".bin", serverInfo(dataVersion, vil, &signer_));
  }

  // A database of `records` at data version 100 as `name`, with the signature of `signedBytes`
  // (its own bytes when empty) as "<name>.sig".
  Bytes database(const std::string& name, std::vector<MalwareRecord> records, Bytes signedBytes) {
    AmfDatabase db;
    db.path = dir_ + "/" + name;
    db.header.dataVersion = 100;
    db.records = std::move(records);
    if (saveDatabase(db, defaultPassphrase()) != kDbOk) ok_ = false;
    Bytes file = fixtures::readBytes(db.path);
    if (signedBytes.empty()) signedBytes = file;
    std::optional<SignatureRecord> record =
        signContent(signer_, SignedKind::kDatabaseFile, 100, signedBytes);
    if (!record) ok_ = false;
    if (record) write(name + ".sig", record->encode());
    return file;
  }

 private:
  std::string dir_;
  const Ed25519Signer& signer_;
  bool ok_ = true;
};

ApkKey request() {
  ApkKey k;
  k.packageName = "com.victim";
  k.text1 = "one";
  k.text3 = "three";
  k.apkPath = "/nonexistent.apk";
  return k;
}

MalwareRecord recordOf(const VirusInfo& info) {
  MalwareRecord record;
  buildMalwareRecord(info, record);
  return record;
}

bool run(const std::string& dir, const std::string& keyPath) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::fromPem(fixtures::readFile(keyPath));
  std::optional<Ed25519Signer> other = Ed25519Signer::generate();
  if (!signer || !other) {
    std::fprintf(stderr, "make_signed_fixtures: no key in %s\n", keyPath.c_str());
    return false;
  }
  Writer w(dir, *signer);
  const VirusFeature byName = serverFeature(PackageName::kType, "com.victim");
  const VirusInfo record12 = virusInfo(12, 2, {byName});
  w.update("base", 100, {record12});
  w.update("next", 101, {virusInfo(14, 3, {byName})});
  w.update("repeat", 100, {virusInfo(15, 3, {byName})});
  VirusInfo deletion;
  deletion.id = 12;
  deletion.action = kActionDelete;
  w.update("lower", 99, {deletion});

  const Bytes vilNext = packet(kVirusListKey, std::vector<VirusInfo>{virusInfo(14, 3, {byName})});
  w.write("vsi_unsigned.bin", w.serverInfo(101, vilNext, nullptr));
  w.write("vsi_other.bin", w.serverInfo(101, vilNext, &*other));
  Bytes flipped = vilNext;
  flipped[flipped.size() / 2] ^= 0x01;
  w.write("vil_flipped.bin", flipped);
  VirusServerInfo sigFlip;
  sigFlip.dataVersion = 101;
  sigFlip.updateSignature = signContent(*signer, SignedKind::kUpdateList, 101, vilNext)->encode();
  sigFlip.updateSignature[30] ^= 0x01;
  w.write("vsi_sigflip.bin", packet(kServerInfoKey, sigFlip));

  const Bytes genuine = w.database("signed.db", {recordOf(record12)}, {});
  VirusInfo edited = record12;
  edited.category = 7;
  w.database("forged.db", {recordOf(edited)}, genuine);

  const ApkKey key = request();
  VirusClientInfo v100;
  v100.dataVersion = 100;
  v100.formatVersion = kAmfFormatVersion;
  VirusClientInfo v101 = v100;
  v101.dataVersion = 101;
  w.write("ak_name.bin", packet(kApkKeyKey, key));
  w.write("qsr_12.bin", packet(kScanResultKey, testing::unopenedVerdict(key, 12, 2)));
  w.write("qsr_14.bin", packet(kScanResultKey, testing::unopenedVerdict(key, 14, 3)));
  w.write("qsr_12_forged.bin", packet(kScanResultKey, testing::unopenedVerdict(key, 12, 7)));
  w.write("vci_100.bin", packet(kClientInfoKey, v100));
  w.write("vci_101.bin", packet(kClientInfoKey, v101));
  return w.ok();
}

}  // namespace
}  // namespace kiln

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_signed_fixtures DIR PRIVATE_KEY_PEM\n");
    return 2;
  }
  return kiln::run(argv[1], argv[2]) ? 0 : 1;
}
