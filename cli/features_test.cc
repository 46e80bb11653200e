// The digest kinds and `amscan features`, run as a process on the demo packages; what the tool
// computes is checked against what sha256sum and unzip compute.
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DigestTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fixtures::runCommand("mkdir -p " + dir_->file("packages"));
    const CommandResult written =
        fixtures::runCommand(std::string(AMSCAN_DEMO_WRITER) + " " + AMSCAN_SOURCE_ROOT +
                             "/samples/demo-signer.pem " + dir_->file("packages"));
    ASSERT_EQ(written.exitCode, 0) << written.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static CommandResult amscan(const std::string& args) {
    return fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " " + args + " 2>/dev/null; }");
  }
  static CommandResult amscanAll(const std::string& args) {
    return fixtures::runCommand(std::string(AMSCAN_TOOL) + " " + args);
  }
  static std::string package(const std::string& name) {
    return dir_->file("packages") + "/" + name;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  // The first word sha256sum prints for what `command` writes.
  static std::string sha256Of(const std::string& command) {
    const CommandResult run = fixtures::runCommand(command + " | /usr/bin/sha256sum");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output.substr(0, run.output.find(' '));
  }

  static TempDir* dir_;
};

TempDir* DigestTool::dir_ = nullptr;

std::string digestRules(const std::string& packageDigest, const std::string& dexDigest) {
  return R"({"dataVersion": 1, "records": [
    {"id": 21, "name": "By.PackageDigest", "category": 3,
     "features": [{"kind": "PackageSha256", "text": "0000|)" +
         packageDigest + R"("}]},
    {"id": 22, "name": "By.DexDigest", "category": 2,
     "features": [{"kind": "DexSha256", "text": ")" +
         dexDigest + R"("}]}]})";
}

// Each digest rule holds on the package whose digest sha256sum gives, names where it held, and
// holds on no other package; a database of them dumps back to the same texts.
TEST_F(DigestTool, DigestRulesMatchWhatSha256sumComputes) {
  const std::string apk = package("flashlight.apk");
  const std::string packageDigest = sha256Of("/bin/cat " + apk);
  const std::string dexDigest = sha256Of("/usr/bin/unzip -p " + apk + " classes.dex");
  ASSERT_EQ(packageDigest.size(), 64u);
  ASSERT_EQ(dexDigest.size(), 64u);
  std::string upper = dexDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fixtures::writeFile(file("digests.json"), digestRules(packageDigest, upper));

  const CommandResult run = amscan("rules test --no-summary " + file("digests.json") + " " + apk +
                                   " " + package("notes.apk"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_GE(lines.size(), 6u) << run.output;
  EXPECT_EQ(lines[0].rfind(apk + ": DETECTED By.PackageDigest | record 21", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2],
            "    PackageSha256 \"" + packageDigest + "\": package SHA-256 " + packageDigest);
  EXPECT_EQ(lines[4], "    DexSha256 \"" + upper + "\": SHA-256 " + dexDigest + " of classes.dex");
  EXPECT_EQ(lines[6], package("notes.apk") + ": clean") << run.output;

  ASSERT_EQ(amscan("db create " + file("digests.amf") + " " + file("digests.json")).exitCode, 0);
  const nlohmann::json dump =
      nlohmann::json::parse(amscan("db dump --json " + file("digests.amf")).output);
  EXPECT_EQ(dump["records"][0]["features"][0]["kind"], "PackageSha256");
  EXPECT_EQ(dump["records"][0]["features"][0]["text"], "0000|" + packageDigest);
  EXPECT_EQ(dump["records"][1]["features"][0]["kind"], "DexSha256");
  const CommandResult scan = amscan("scan --no-summary --db " + file("digests.amf") + " " + apk);
  EXPECT_EQ(scan.exitCode, 1) << scan.output;
}

// The original reading rules know no digest kinds: there the rules never hold.
TEST_F(DigestTool, StrictFormatsNeverHoldDigestRules) {
  const std::string apk = package("flashlight.apk");
  fixtures::writeFile(file("strict.json"),
                      digestRules(sha256Of("/bin/cat " + apk),
                                  sha256Of("/usr/bin/unzip -p " + apk + " classes.dex")));
  const CommandResult run =
      amscan("rules test --strict-formats --no-summary " + file("strict.json") + " " + apk);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(linesOf(run.output)[0].rfind(apk + ": clean", 0), 0u) << run.output;
}

TEST_F(DigestTool, DigestsThatAreNot64HexDigitsAreWarnedOf) {
  fixtures::writeFile(file("lint.json"), digestRules(std::string(63, 'a'), std::string(64, 'g')));
  const CommandResult run = amscanAll("db create " + file("lint.amf") + " " + file("lint.json"));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_GE(lines.size(), 3u) << run.output;
  const std::string warned = "amscan: " + file("lint.json") + ": warning: record ";
  EXPECT_EQ(lines[0].rfind(warned + "1 (id 21), feature 1: PackageSha256: the digest \"0000\" is "
                                    "not 64 hexadecimal digits",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(warned + "1 (id 21), feature 1: PackageSha256: the digest \"aaa", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind(warned + "2 (id 22), feature 1: DexSha256: the digest \"ggg", 0), 0u)
      << lines[2];
}

}  // namespace
}  // namespace kiln
