// Writes what the installed-tree test scans: a database with one record, and two packages, one
// that the record matches and one that it does not.
//
//   amscan_api_fixture DIR    writes DIR/rules.amf, DIR/detected.apk and DIR/clean.apk
#include "database/feature_rule.h"
#include "packets/packets.h"
#include "tools/fixtures/scan_fixture.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: amscan_api_fixture DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  namespace testing = kiln::testing;
  const kiln::VirusInfo record =
      testing::virusInfo(42, 3, {testing::serverFeature(kiln::ClassPrefix::kType, "com.evil.")});
  if (testing::createDatabase(dir + "/rules.amf", {record}) != 0) return 1;
  testing::PackageContents detected;
  detected.classes = {"com.evil.Payload"};
  testing::PackageContents clean;
  clean.classes = {"com.good.App"};
  if (testing::writePackage(dir + "/detected.apk", detected) == "error") return 1;
  if (testing::writePackage(dir + "/clean.apk", clean) == "error") return 1;
  return 0;
}
