/*
 * Tests signed updates and signed database files on real files in a temporary directory, with
 * Ed25519 keys generated for each test. The fixture keeps one database path, a signer whose key is
 * trusted and a second signer whose key is not. A test typically writes a one-record database
 * without keys, signs it or an update, perhaps alters something, and then updates or loads under
 * chosen TrustedKeys. Besides the returned code, the tests look at what is left behind: the file's
 * bytes, its version, the record ids and the signature file.
 */
#include "database/signature_checks.h"

#include "codec/uni_attribute.h"
#include "crypto/ed25519_signer.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::readBytes;
using fixtures::TempDir;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An update in both its forms: the decoded list is what gets merged, while the signature covers
// the packet bytes. Keeping them apart lets a test damage the bytes and leave the list intact, so
// that a refusal can come only from the signature.
struct Update {
  VirusServerInfo server;
  std::vector<VirusInfo> list;
  Bytes listBytes;  // the "vil" packet the list was decoded from
};

class SignatureChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<Ed25519Signer> a = Ed25519Signer::generate();
    std::optional<Ed25519Signer> b = Ed25519Signer::generate();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use both signers
    // without checking them.
    ASSERT_TRUE(a && b);
    signer_.emplace(std::move(*a));
    other_.emplace(std::move(*b));
    trusted_.required = true;
    // Only the first signer's key is trusted; other_ makes signatures that are well formed but
    // come from an unknown key.
    trusted_.keys = {signer_->publicKey()};
  }

  // Builds an unsigned update that adds one record. Its bytes are encoded from the same list, so
  // the two forms agree until a test changes one.
  static Update update(int32_t dataVersion, int32_t id) {
    Update u;
    u.server.dataVersion = dataVersion;
    VirusInfo info;
    info.id = id;
    info.action = kActionAddOrReplace;
    info.name1 = "Trojan." + std::to_string(id);
    u.list = {info};
    UniAttribute packet;
    packet.put(kVirusListKey, u.list);
    u.listBytes = packet.encode();
    return u;
  }

  // Signs the version and bytes as they are at this moment and replaces an earlier signature, so a
  // change that should be covered has to be made before the call.
  static void sign(Update& u, const Ed25519Signer& by) {
    std::optional<SignatureRecord> record =
        signContent(by, SignedKind::kUpdateList, u.server.dataVersion, u.listBytes);
    // In a helper, ASSERT leaves only the helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(record);
    u.server.updateSignature = record->encode();
  }

  // A database of one record at `dataVersion`, written without keys.
  void writeDatabase(int32_t dataVersion) {
    ASSERT_EQ(updateDatabaseFile(path_, update(dataVersion, 1).server, update(dataVersion, 1).list,
                                 defaultPassphrase()),
              kDbOk);
  }

  // Signs the file as it now stands, so it must follow writeDatabase; a later change to the file
  // makes the signature stale.
  void signDatabase() {
    Bytes file = readBytes(path_);
    std::optional<SignatureRecord> record =
        signContent(*signer_, SignedKind::kDatabaseFile, databaseFileDataVersion(file), file);
    ASSERT_TRUE(record);
    ASSERT_TRUE(fixtures::writeBytes(databaseSignaturePath(path_), record->encode()));
  }

  int apply(const Update& u, const TrustedKeys& trusted) {
    return updateDatabaseFile(path_, u.server, u.list, defaultPassphrase(), trusted, u.listBytes);
  }

  // Loads without any signature check, so the ids can be read whatever state the signature file is
  // in. EXPECT is used because ASSERT works only in functions returning void.
  std::vector<int32_t> loadedIds() {
    AmfDatabase db;
    db.path = path_;
    EXPECT_TRUE(loadDatabase(db, defaultPassphrase()).ok());
    std::vector<int32_t> ids;
    for (const MalwareRecord& r : db.records) ids.push_back(r.id);
    return ids;
  }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::string path_ = dir_.file("amf.db");
  std::optional<Ed25519Signer> signer_;
  std::optional<Ed25519Signer> other_;
  TrustedKeys trusted_;
};

TEST_F(SignatureChecksTest, SignedUpdateOfAHigherVersionIsMerged) {
  writeDatabase(100);
  Update u = update(101, 2);
  sign(u, *signer_);
  EXPECT_EQ(apply(u, trusted_), kDbOk);
  EXPECT_EQ(loadedIds(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(databaseFileDataVersion(readBytes(path_)), 101);
}

// Each case spoils an update that was correctly signed and newer than the database, so the refusal
// must come from that one change.
TEST_F(SignatureChecksTest, UpdatesWithoutAValidTrustedSignatureLeaveTheDatabaseByteIdentical) {
  struct Case {
    const char* name;
    // Runs after the update has been signed; a case that needs a valid signature over its changed
    // fields signs again itself.
    std::function<void(Update&)> change;
  };
  const Case cases[] = {
      {"unsigned", [](Update& u) { u.server.updateSignature.clear(); }},
      {"signed by another key", [this](Update& u) { sign(u, *other_); }},
      {"flipped byte in vil", [](Update& u) { u.listBytes[u.listBytes.size() / 2] ^= 1; }},
      {"flipped byte in the signature", [](Update& u) { u.server.updateSignature[40] ^= 1; }},
      {"signature cut short", [](Update& u) { u.server.updateSignature.pop_back(); }},
      {"version changed after signing", [](Update& u) { u.server.dataVersion = 102; }},
      {"repeated version",
       [this](Update& u) {
         // Signing after the version is set gives a valid signature, so only the version rule can
         // refuse: 100 is not higher than the database's 100.
         u.server.dataVersion = 100;
         sign(u, *signer_);
       }},
      {"lower version",
       [this](Update& u) {
         u.server.dataVersion = 1;
         sign(u, *signer_);
       }},
  };
  writeDatabase(100);
  // Since every refusal must leave the file as it was, one database and one copy of its bytes
  // serve all the cases.
  const Bytes before = readBytes(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u = update(101, 2);
    sign(u, *signer_);
    c.change(u);
    EXPECT_EQ(apply(u, trusted_), kDbFailed);
    EXPECT_EQ(readBytes(path_), before);
  }
  // Required keys with an empty key list must refuse even a well-signed update, not fall back to
  // accepting everything.
  TrustedKeys noUsableKey;
  noUsableKey.required = true;
  Update u = update(101, 2);
  sign(u, *signer_);
  EXPECT_EQ(apply(u, noUsableKey), kDbFailed);
  EXPECT_EQ(readBytes(path_), before);
}

TEST_F(SignatureChecksTest, WithoutRequiredKeysAnyUpdateIsMergedAsBefore) {
  writeDatabase(100);
  Update u = update(1, 2);  // unsigned, and a lower version
  EXPECT_EQ(apply(u, TrustedKeys{}), kDbOk);
  EXPECT_EQ(loadedIds(), (std::vector<int32_t>{1, 2}));
  // The header version has gone down from 100 to 1, which required keys would not allow.
  EXPECT_EQ(databaseFileDataVersion(readBytes(path_)), 1);
  // A signature file is neither checked nor touched.
  ASSERT_TRUE(fixtures::writeFile(databaseSignaturePath(path_), "not a signature"));
  EXPECT_EQ(apply(update(2, 3), TrustedKeys{}), kDbOk);
  EXPECT_EQ(fixtures::readFile(databaseSignaturePath(path_)), "not a signature");
}

TEST_F(SignatureChecksTest, SignedUpdateCreatesAMissingDatabase) {
  // A negative version shows that a missing database sets no lower limit; if it counted as version
  // 0, -5 would be refused.
  Update u = update(-5, 2);
  sign(u, *signer_);
  EXPECT_EQ(apply(u, trusted_), kDbOk);
  EXPECT_EQ(loadedIds(), (std::vector<int32_t>{2}));
}

TEST_F(SignatureChecksTest, UpdateOfASignedDatabaseDropsItsNowStaleSignature) {
  writeDatabase(100);
  signDatabase();
  Update u = update(101, 2);
  sign(u, *signer_);
  EXPECT_EQ(apply(u, trusted_), kDbOk);
  // The update writes no new signature, so the database is unsigned from here on.
  EXPECT_FALSE(exists(databaseSignaturePath(path_)));
  EXPECT_EQ(loadedIds(), (std::vector<int32_t>{1, 2}));
}

TEST_F(SignatureChecksTest, UpdateOfADatabaseWhoseSignatureFailsIsRefused) {
  writeDatabase(100);
  signDatabase();
  Bytes forged = readBytes(path_);
  // Changing the last byte breaks the signature but not the version in the header, so 101 is still
  // the higher version and the refusal comes from the signature of the database.
  forged.back() ^= 1;
  ASSERT_TRUE(fixtures::writeBytes(path_, forged));
  Update u = update(101, 2);
  sign(u, *signer_);
  EXPECT_EQ(apply(u, trusted_), kDbFailed);
  EXPECT_EQ(readBytes(path_), forged);
  // The refusal has to come before the signature file is dropped; otherwise the altered database
  // would be left looking merely unsigned.
  EXPECT_TRUE(exists(databaseSignaturePath(path_)));
}

TEST_F(SignatureChecksTest, CheckedLoadRefusesOnlyAPresentSignatureThatFails) {
  writeDatabase(100);
  struct Case {
    const char* name;
    // Puts the signature file in place for the case; the loop deletes the one from the case
    // before, so the cases do not depend on their order.
    std::function<void()> prepare;
    bool required;
    int result;
    int check;
  };
  const Case cases[] = {
      {"no signature file", [] {}, true, kDbOk, kSignatureValid},
      {"valid signature", [this] { signDatabase(); }, true, kDbOk, kSignatureValid},
      {"signature of another key",
       [this] {
         Bytes file = readBytes(path_);
         // Uses the version the database was written with, so the key is the only thing wrong with
         // this signature.
         auto record = signContent(*other_, SignedKind::kDatabaseFile, 100, file);
         ASSERT_TRUE(fixtures::writeBytes(databaseSignaturePath(path_), record->encode()));
       },
       true, kDbFailed, kSignatureUnknownKey},
      {"garbage signature file",
       [this] { ASSERT_TRUE(fixtures::writeFile(databaseSignaturePath(path_), "x")); }, true,
       kDbFailed, kSignatureMalformed},
      {"garbage signature file, keys not required",
       [this] { ASSERT_TRUE(fixtures::writeFile(databaseSignaturePath(path_), "x")); }, false,
       kDbOk, kSignatureValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(databaseSignaturePath(path_).c_str());
    c.prepare();
    // A copy keeps the trusted key and changes only whether keys are required, without affecting
    // the cases that follow.
    TrustedKeys trusted = trusted_;
    trusted.required = c.required;
    AmfDatabase db;
    db.path = path_;
    // Starts out as a refusal, so a valid code afterwards shows that the load has set it.
    SignatureCheck check;
    std::optional<int32_t> version;
    const DbLoadResult loaded =
        loadCheckedDatabase(db, defaultPassphrase(), trusted, check, version);
    EXPECT_EQ(loaded.code(), c.result);
    if (c.check != kSignatureValid) {
      EXPECT_EQ(loaded.error(), DbLoadError::kSignatureRefused);
    }
    EXPECT_EQ(check.code, c.check) << check.text();
    // The database holds one record; after a refusal the fresh db must still be empty, which shows
    // that nothing was decoded into it.
    EXPECT_EQ(db.records.size(), c.result == kDbOk ? 1u : 0u);
  }
}

// signedFilesOnly refuses a database without a signature file as kSignatureAbsent; a signed one
// still loads, and without required keys the flag changes nothing.
TEST_F(SignatureChecksTest, SignedFilesOnlyRefusesADatabaseWithoutItsSignatureFile) {
  writeDatabase(100);
  struct Case {
    bool signedFile;
    bool required;
    int result;
    int check;
  };
  for (const Case& c : {Case{false, true, kDbFailed, kSignatureAbsent},
                        Case{true, true, kDbOk, kSignatureValid},
                        Case{false, false, kDbOk, kSignatureValid}}) {
    SCOPED_TRACE(std::to_string(c.signedFile) + " " + std::to_string(c.required));
    ::unlink(databaseSignaturePath(path_).c_str());
    if (c.signedFile) signDatabase();
    TrustedKeys trusted = trusted_;
    trusted.required = c.required;
    // Set in all three cases, so the last one shows that a missing signature file does not matter
    // when keys are not required.
    trusted.signedFilesOnly = true;
    AmfDatabase db;
    db.path = path_;
    SignatureCheck check;
    std::optional<int32_t> version;
    EXPECT_EQ(loadCheckedDatabase(db, defaultPassphrase(), trusted, check, version).code(),
              c.result);
    EXPECT_EQ(check.code, c.check);
  }
  // Pins the wording a user sees for this refusal, without going through a load.
  EXPECT_EQ((SignatureCheck{kSignatureAbsent, {}}).text(), "no signature file");
}

}  // namespace
}  // namespace kiln
