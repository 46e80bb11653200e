#include "amscan/database.h"

#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>

namespace amscan {
namespace {

namespace fixtures = kiln::testing;
using kiln::fixtures::TempDir;

TEST(ApiDatabaseTest, HeaderAndSummaryOfADatabase) {
  TempDir dir;
  const std::string path = dir.file("rules.amf");
  const auto feature = fixtures::serverFeature(kiln::ClassPrefix::kType, "com.a.");
  ASSERT_EQ(fixtures::createDatabase(path, {fixtures::virusInfo(1, 3, {feature}),
                                            fixtures::virusInfo(2, 2, {feature})},
                                     12),
            kiln::kDbOk);
  DatabaseHeader header;
  ASSERT_TRUE(readDatabaseHeader(path, &header).ok());
  EXPECT_EQ(header.dataVersion, 12);
  EXPECT_EQ(header.formatVersion, kiln::kAmfFormatVersion);
  DatabaseSummary summary;
  ASSERT_TRUE(verifyDatabase(path, Options{}, &summary).ok());
  EXPECT_EQ(summary.recordCount, 2u);
  EXPECT_EQ(summary.header.dataVersion, 12);
}

TEST(ApiDatabaseTest, FailuresGiveTheirCode) {
  TempDir dir;
  ASSERT_TRUE(kiln::fixtures::writeFile(dir.file("short.amf"), "amf"));
  DatabaseHeader header;
  header.dataVersion = 5;
  EXPECT_EQ(readDatabaseHeader(dir.file("missing.amf"), &header).code(),
            Status::Code::kCannotOpen);
  EXPECT_EQ(readDatabaseHeader(dir.file("short.amf"), &header).code(),
            Status::Code::kNotADatabase);
  EXPECT_EQ(header.dataVersion, 5);  // untouched
  EXPECT_EQ(readDatabaseHeader(dir.file("short.amf"), nullptr).code(),
            Status::Code::kInvalidArgument);
  DatabaseSummary summary;
  EXPECT_EQ(verifyDatabase(dir.file("missing.amf"), Options{}, &summary).code(),
            Status::Code::kCannotOpen);
  EXPECT_EQ(verifyDatabase(dir.file("short.amf"), Options{}, &summary).code(),
            Status::Code::kNotADatabase);
}

}  // namespace
}  // namespace amscan
