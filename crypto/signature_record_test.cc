/*
 * Exercises signing and checking of records with two key pairs generated for each test, of which
 * one is on the accepted list. The fixture's sign() turns content into record bytes, and the tests
 * hand these to checkSignature. One test pins the byte layout, one changes a single input at a
 * time and expects a particular code, and one varies the signer, the key list and the kind.
 */
#include "crypto/signature_record.h"

#include "crypto/ed25519_signer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiln {
namespace {

class SignatureRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<Ed25519Signer> a = Ed25519Signer::generate();
    std::optional<Ed25519Signer> b = Ed25519Signer::generate();
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // signer_ and other_ without asking.
    ASSERT_TRUE(a && b);
    signer_.emplace(std::move(*a));
    other_.emplace(std::move(*b));
    trusted_ = {signer_->publicKey()};
  }

  std::vector<uint8_t> sign(SignedKind kind, int32_t version, const std::vector<uint8_t>& content,
                            const Ed25519Signer& by) {
    std::optional<SignatureRecord> record = signContent(by, kind, version, content);
    // The ASSERT macros return without a value and cannot stand in a function that returns one. A
    // failed signing is recorded here and yields an empty vector.
    EXPECT_TRUE(record);
    return record ? record->encode() : std::vector<uint8_t>{};
  }

  std::optional<Ed25519Signer> signer_;
  std::optional<Ed25519Signer> other_;
  std::vector<Ed25519PublicKey> trusted_;
  const std::vector<uint8_t> content_ = {'v', 'i', 'l', 0, 1, 2, 3};
};

TEST_F(SignatureRecordTest, LayoutIsMagicVersionKeyIdDataVersionSignature) {
  // The version has four different bytes, so a wrong byte order would show: little-endian stores
  // it as 04 03 02 01.
  std::vector<uint8_t> bytes = sign(SignedKind::kUpdateList, 0x01020304, content_, *signer_);
  ASSERT_EQ(bytes.size(), kSignatureRecordSize);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "AMSU");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8),
            (std::vector<uint8_t>{1, 0, 0, 0}));
  KeyId id = signer_->publicKey().id();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 16),
            std::vector<uint8_t>(id.begin(), id.end()));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 20),
            (std::vector<uint8_t>{4, 3, 2, 1}));
  std::vector<uint8_t> db = sign(SignedKind::kDatabaseFile, 7, content_, *signer_);
  EXPECT_EQ(std::string(db.begin(), db.begin() + 4), "AMSD");
}

TEST_F(SignatureRecordTest, EachKindOfTamperingGivesItsCode) {
  const int32_t version = 20261222;
  const std::vector<uint8_t> good = sign(SignedKind::kUpdateList, version, content_, *signer_);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>& record, std::vector<uint8_t>& content,
                       int32_t& expectedVersion)>
        change;
    int code;
  };
  // The indices follow the record: magic at 0, layout version at 4, key id at 8, data version at
  // 16, signature from 20. Setting r[3] to 'D' turns "AMSU" into the other valid magic, so the
  // record parses and fails on its kind before the signature is tried. Changing r[16] alters a
  // signed byte and gives a mismatch, while v += 1 alters just the caller's expectation, so the
  // signature still verifies and the version comparison fails.
  const Case cases[] = {
      {"untouched", [](auto&, auto&, auto&) {}, kSignatureValid},
      {"empty record", [](auto& r, auto&, auto&) { r.clear(); }, kSignatureMalformed},
      {"one byte short", [](auto& r, auto&, auto&) { r.pop_back(); }, kSignatureMalformed},
      {"one byte more", [](auto& r, auto&, auto&) { r.push_back(0); }, kSignatureMalformed},
      {"unknown magic", [](auto& r, auto&, auto&) { r[0] = 'X'; }, kSignatureMalformed},
      {"layout version 2", [](auto& r, auto&, auto&) { r[4] = 2; }, kSignatureMalformed},
      {"database magic", [](auto& r, auto&, auto&) { r[3] = 'D'; }, kSignatureWrongKind},
      {"key id changed", [](auto& r, auto&, auto&) { r[8] ^= 1; }, kSignatureUnknownKey},
      {"data version changed", [](auto& r, auto&, auto&) { r[16] ^= 1; }, kSignatureMismatch},
      {"signature byte flipped", [](auto& r, auto&, auto&) { r[50] ^= 1; }, kSignatureMismatch},
      {"content byte flipped", [](auto&, auto& c, auto&) { c[3] ^= 1; }, kSignatureMismatch},
      {"content longer", [](auto&, auto& c, auto&) { c.push_back(0); }, kSignatureMismatch},
      {"another version expected", [](auto&, auto&, auto& v) { v += 1; },
       kSignatureVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one change does not carry over into the next.
    std::vector<uint8_t> record = good;
    std::vector<uint8_t> content = content_;
    int32_t expected = version;
    c.change(record, content, expected);
    SignatureCheck check =
        checkSignature(record, SignedKind::kUpdateList, expected, content, trusted_);
    EXPECT_EQ(check.code, c.code) << check.text();
  }
}

TEST_F(SignatureRecordTest, OnlyTrustedKeysAndTheRightKindPass) {
  std::vector<uint8_t> byOther = sign(SignedKind::kUpdateList, 5, content_, *other_);
  SignatureCheck check = checkSignature(byOther, SignedKind::kUpdateList, 5, content_, trusted_);
  EXPECT_EQ(check.code, kSignatureUnknownKey);
  // The id is filled in for a key that is not on the list too, as it is read from the record.
  EXPECT_EQ(check.keyId, other_->publicKey().idText());
  EXPECT_EQ(check.text(),
            "signed by key " + other_->publicKey().idText() + ", which is not trusted");
  EXPECT_EQ(checkSignature(byOther, SignedKind::kUpdateList, 5, content_, {}).code,
            kSignatureUnknownKey);

  // The signer's key stands second, so the lookup has to go past a key that does not match.
  std::vector<Ed25519PublicKey> both = {other_->publicKey(), signer_->publicKey()};
  std::vector<uint8_t> bySigner = sign(SignedKind::kUpdateList, 5, content_, *signer_);
  check = checkSignature(bySigner, SignedKind::kUpdateList, 5, content_, both);
  EXPECT_EQ(check.code, kSignatureValid);
  EXPECT_EQ(check.text(), "signed by key " + signer_->publicKey().idText());

  // A database signature is no update signature, even over the same bytes.
  std::vector<uint8_t> asDatabase = sign(SignedKind::kDatabaseFile, 5, content_, *signer_);
  EXPECT_EQ(checkSignature(asDatabase, SignedKind::kUpdateList, 5, content_, both).code,
            kSignatureWrongKind);
  // A record whose kind bytes are rewritten no longer verifies.
  asDatabase[3] = 'U';
  // The kind and the key id now pass, but the signature was made over a prefix starting "AMSD" and
  // the message is rebuilt with "AMSU".
  EXPECT_EQ(checkSignature(asDatabase, SignedKind::kUpdateList, 5, content_, both).code,
            kSignatureMismatch);
}

}  // namespace
}  // namespace kiln
