/*
 * Tests the public database calls on files in temporary directories. Failures are judged by their
 * status code, and successful writes by reading the file back and by scanning small packages
 * through Scanner, which shows that the written records really detect. The tests built on the
 * fixture class share one database path within a test, so each call works on the file that the
 * calls before it left.
 */
#include "amscan/database.h"

#include "amscan/scanner.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace amscan {
namespace {

namespace fixtures = kiln::testing;
using kiln::fixtures::TempDir;

// The file is made by the engine's own fixture and not by the API's createDatabase, so the two
// readers are tested apart from the API's writer.
TEST(ApiDatabaseTest, HeaderAndSummaryOfADatabase) {
  TempDir dir;
  const std::string path = dir.file("rules.amf");
  const auto feature = fixtures::serverFeature(kiln::ClassPrefix::kType, "com.a.");
  ASSERT_EQ(
      fixtures::createDatabase(
          path, {fixtures::virusInfo(1, 3, {feature}), fixtures::virusInfo(2, 2, {feature})}, 12),
      kiln::kDbOk);
  DatabaseHeader header;
  ASSERT_TRUE(readDatabaseHeader(path, &header).ok());
  EXPECT_EQ(header.dataVersion, 12);
  EXPECT_EQ(header.formatVersion, kiln::kAmfFormatVersion);
  DatabaseSummary summary;
  ASSERT_TRUE(verifyDatabase(path, Options{}, &summary).ok());
  // Both records hold the same feature, and the count is still 2: records are counted, not
  // distinct features.
  EXPECT_EQ(summary.recordCount, 2u);
  EXPECT_EQ(summary.header.dataVersion, 12);
}

TEST(ApiDatabaseTest, FailuresGiveTheirCode) {
  TempDir dir;
  // Three bytes are too few for a header, so this file opens but cannot be read as a database.
  ASSERT_TRUE(kiln::fixtures::writeFile(dir.file("short.amf"), "amf"));
  DatabaseHeader header;
  // A value set beforehand shows below that neither failed read wrote to the header.
  header.dataVersion = 5;
  EXPECT_EQ(readDatabaseHeader(dir.file("missing.amf"), &header).code(), Status::Code::kCannotOpen);
  EXPECT_EQ(readDatabaseHeader(dir.file("short.amf"), &header).code(), Status::Code::kNotADatabase);
  EXPECT_EQ(header.dataVersion, 5);  // untouched
  EXPECT_EQ(readDatabaseHeader(dir.file("short.amf"), nullptr).code(),
            Status::Code::kInvalidArgument);
  DatabaseSummary summary;
  // The same two files give the same codes here by another path: the loader's error, translated by
  // databaseStatus.
  EXPECT_EQ(verifyDatabase(dir.file("missing.amf"), Options{}, &summary).code(),
            Status::Code::kCannotOpen);
  EXPECT_EQ(verifyDatabase(dir.file("short.amf"), Options{}, &summary).code(),
            Status::Code::kNotADatabase);
}

// The feature type is given without the server bit, as a caller of the API writes it; the
// conversion to an update entry adds the bit.
DatabaseRecord classRecord(int32_t id, const std::string& prefix) {
  DatabaseRecord record;
  record.recordId = id;
  record.category = 3;
  record.name = "name-" + std::to_string(id);
  record.advice = "remove it";
  record.reportedNumber = 7;
  record.features = {{kiln::ClassPrefix::kType, prefix}};
  return record;
}

// The test framework builds a new fixture object for each test, so every test starts with its own
// directory and no database in it. createDatabase needs that, since it refuses a path that exists.
class ApiDatabaseWriteTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return dir_.file("made.amf"); }

  // The record id a scan of a package defining `className` reports with the database now.
  int32_t verdictFor(const std::string& className) {
    const std::string package = dir_.file("package.apk");
    EXPECT_NE(fixtures::writePackage(package, {.classes = {className}}), "error");
    std::unique_ptr<Scanner> scanner;
    EXPECT_TRUE(Scanner::open(dbPath(), Options{}, &scanner).ok());
    // EXPECT does not end the function, so this guards the use of the pointer below. -1 keeps a
    // failed open apart from 0, which means that no record matched.
    if (scanner == nullptr) return -1;
    ScanResult result;
    EXPECT_TRUE(scanner->scanPath(package, {}, &result).ok());
    return result.recordId();
  }

  TempDir dir_;
};

TEST_F(ApiDatabaseWriteTest, CreatedDatabaseDetects) {
  ASSERT_TRUE(createDatabase(dbPath(), Options{}, {classRecord(5, "com.bad.")}, 3).ok());
  EXPECT_EQ(verdictFor("com.bad.Thing"), 5);
  EXPECT_EQ(verdictFor("com.fine.Thing"), 0);
  DatabaseSummary summary;
  ASSERT_TRUE(verifyDatabase(dbPath(), Options{}, &summary).ok());
  EXPECT_EQ(summary.header.dataVersion, 3);
  // The refusal rests on the path alone: an empty record list is refused as well.
  EXPECT_EQ(createDatabase(dbPath(), Options{}, {}, 4).code(), Status::Code::kAlreadyExists);
}

// Record 5 gets a new prefix, 7 is added and 6 is removed, so 5 and 7 remain and the count is 2 +
// 1 - 1 = 2.
TEST_F(ApiDatabaseWriteTest, UpdateReplacesAddsAndRemoves) {
  ASSERT_TRUE(createDatabase(dbPath(), Options{},
                             {classRecord(5, "com.bad."), classRecord(6, "com.worse.")}, 1)
                  .ok());
  DatabaseRecord removal;
  removal.recordId = 6;
  removal.remove = true;
  ASSERT_TRUE(updateDatabase(dbPath(), Options{},
                             {classRecord(5, "com.other."), classRecord(7, "com.new."), removal}, 2)
                  .ok());
  // The old prefix of record 5 no longer matches, which shows that an update replaces the features
  // and does not add to them.
  EXPECT_EQ(verdictFor("com.bad.Thing"), 0);
  EXPECT_EQ(verdictFor("com.other.Thing"), 5);
  EXPECT_EQ(verdictFor("com.worse.Thing"), 0);
  EXPECT_EQ(verdictFor("com.new.Thing"), 7);
  DatabaseSummary summary;
  ASSERT_TRUE(verifyDatabase(dbPath(), Options{}, &summary).ok());
  EXPECT_EQ(summary.recordCount, 2u);
  EXPECT_EQ(summary.header.dataVersion, 2);
}

// The order matters: the refused creations must run while no file exists, so that the header read
// after them can show that they left none behind.
TEST_F(ApiDatabaseWriteTest, WriteFailuresGiveTheirCode) {
  DatabaseRecord unknownType = classRecord(1, "x");
  unknownType.features[0].type = 1012;
  DatabaseRecord noMinimum = classRecord(1, "x");
  noMinimum.features = {{kiln::MinClassSuffix::kType, "0|Foo"}};
  for (const DatabaseRecord& record : {unknownType, noMinimum}) {
    EXPECT_EQ(createDatabase(dbPath(), Options{}, {record}, 1).code(),
              Status::Code::kInvalidArgument);
  }
  DatabaseHeader header;
  EXPECT_EQ(readDatabaseHeader(dbPath(), &header).code(), Status::Code::kCannotOpen);
  // An update does not create a missing file, even when its records are valid.
  EXPECT_EQ(updateDatabase(dbPath(), Options{}, {classRecord(1, "x")}, 1).code(),
            Status::Code::kCannotOpen);
  ASSERT_TRUE(createDatabase(dbPath(), Options{}, {classRecord(1, "x")}, 1).ok());
  Options otherPhrase;
  otherPhrase.passphrase = "another phrase";
  // The file was made under the default passphrase, so the load that comes before the write
  // refuses this one.
  EXPECT_EQ(updateDatabase(dbPath(), otherPhrase, {classRecord(2, "y")}, 2).code(),
            Status::Code::kWrongPassphrase);
  // Nothing exists at this path, so the call gets past the existence check and fails in the write.
  EXPECT_EQ(createDatabase(dir_.file("no/such/dir.amf"), Options{}, {}, 1).code(),
            Status::Code::kCannotOpen);
}

}  // namespace
}  // namespace amscan
