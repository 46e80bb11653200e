// The digest kinds and `amscan features`, run as a process on the demo packages; what the tool
// computes is checked against what sha256sum and unzip compute.
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::linesOf;
using fixtures::TempDir;

// Fixture for the tests here: they run the built tool through the shell on one set of demo
// packages, which the suite writes once and shares. The packages are only read, and what a test
// adds goes into the same directory under a name of its own (digests.json, strict.json, lint.json,
// not.apk). A new test needs a fresh name too, or it can overwrite another's input.
class DigestTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // writeDemoWorld answers an empty string when it worked, so comparing with "" puts its message
    // in the failure text.
    ASSERT_EQ(fixtures::writeDemoWorld(*dir_, AMSCAN_DEMO_WRITER, AMSCAN_SOURCE_ROOT, ""), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Drops stderr so that the output can be parsed as JSON or indexed by line. The redirection
  // follows `args`, so when these hold a second command after ";" or "|" it binds to that last
  // command only.
  static CommandResult amscan(const std::string& args) {
    return fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " " + args + " 2>/dev/null; }");
  }
  // For the tests that look at the warnings and error lines which amscan() discards.
  static CommandResult amscanAll(const std::string& args) {
    return fixtures::runCommand(std::string(AMSCAN_TOOL) + " " + args);
  }
  static std::string package(const std::string& name) {
    return dir_->file("packages") + "/" + name;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  // The first word sha256sum prints for what `command` writes.
  static std::string sha256Of(const std::string& command) {
    // The exit code of a pipe is that of its last command, so the check below is on sha256sum, not
    // on `command`.
    const CommandResult run = fixtures::runCommand(command + " | /usr/bin/sha256sum");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // sha256sum prints the digest, then spaces and a file name ("-" for a pipe); the cut at the
    // first space keeps the digest.
    return run.output.substr(0, run.output.find(' '));
  }

  // A pointer, so that the directory is made in SetUpTestSuite and deleted in TearDownTestSuite
  // instead of living until static destruction.
  static TempDir* dir_;
};

TempDir* DigestTool::dir_ = nullptr;

// A rule file of two records, one for each digest kind. The package rule's text is a list split at
// "|": "0000" comes first, so a match shows that the second alternative is tried as well, and the
// warnings test gets a malformed digest from it.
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
  // Stops here when a digest could not be computed; otherwise the rules would be written with a
  // broken text and the failure would show up far from its cause.
  ASSERT_EQ(packageDigest.size(), 64u);
  ASSERT_EQ(dexDigest.size(), 64u);
  // The DEX rule is written in upper case while sha256sum prints lower case, so the match below
  // also proves that case does not matter.
  std::string upper = dexDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fixtures::writeFile(file("digests.json"), digestRules(packageDigest, upper));

  const CommandResult run = amscan("rules test --no-summary " + file("digests.json") + " " + apk +
                                   " " + package("notes.apk"));
  // Exit code 1 means that something was detected, though notes.apk is clean; the strict run in
  // the next test, with no detection, gives 0.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_GE(lines.size(), 8u) << run.output;
  // rfind(text, 0) can match at position 0 only, so a result of 0 means that the line starts with
  // the text. The same prefix test is used further down.
  EXPECT_EQ(lines[0].rfind(apk + ": DETECTED By.PackageDigest | record 21", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2],
            "    PackageSha256 \"" + packageDigest + "\": package SHA-256 " + packageDigest);
  // The rule's text is echoed as written, in upper case, while the digest found is printed in
  // lower case.
  EXPECT_EQ(lines[4], "    DexSha256 \"" + upper + "\": SHA-256 " + dexDigest + " of classes.dex");
  EXPECT_EQ(lines[5], "  signer: v1 signer, taken for SDK 35") << run.output;
  EXPECT_EQ(lines[7], package("notes.apk") + ": clean") << run.output;

  ASSERT_EQ(amscan("db create " + file("digests.amf") + " " + file("digests.json")).exitCode, 0);
  const nlohmann::json dump =
      nlohmann::json::parse(amscan("db dump --json " + file("digests.amf")).output);
  EXPECT_EQ(dump["records"][0]["features"][0]["kind"], "PackageSha256");
  // The malformed first alternative must survive the way through the database as well; it is
  // warned of but not dropped.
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
  // These are the rules that hold on this package in the test above, so --strict-formats alone
  // accounts for the clean verdict.
  const CommandResult run =
      amscan("rules test --strict-formats --no-summary " + file("strict.json") + " " + apk);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(linesOf(run.output)[0].rfind(apk + ": clean", 0), 0u) << run.output;
}

TEST_F(DigestTool, DigestsThatAreNot64HexDigitsAreWarnedOf) {
  // Two ways to be wrong: 63 times "a" is hexadecimal but one digit short, and 64 times "g" has
  // the right length but no hexadecimal digit. With the "0000" of digestRules that makes three
  // warnings.
  fixtures::writeFile(file("lint.json"), digestRules(std::string(63, 'a'), std::string(64, 'g')));
  const CommandResult run = amscanAll("db create " + file("lint.amf") + " " + file("lint.json"));
  // The digests are only warned of: the database is still written and the exit code stays 0.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_GE(lines.size(), 3u) << run.output;
  // Records and features are counted from 1 in the warnings, with the id in brackets: record 1 is
  // id 21, record 2 is id 22.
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

// ---- amscan features ----

// Every field a rule can be written on, as the tools of the trade compute it: sha256sum for the
// digests, unzip for the entries, apksigner for the certificate, aapt for the manifest.
TEST_F(DigestTool, FeaturesJsonAgreesWithUnzipApksignerAndAapt) {
  const std::string apk = package("flashlight.apk");
  const CommandResult run = amscan("features --json " + apk);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(linesOf(run.output).size(), 1u) << run.output;
  const nlohmann::json j = nlohmann::json::parse(run.output);
  EXPECT_EQ(j["path"], apk);
  EXPECT_EQ(j["sha256"], sha256Of("/bin/cat " + apk));
  // stat ends its number with a newline, at which stoul stops.
  EXPECT_EQ(j["size"], std::stoul(fixtures::runCommand("/usr/bin/stat -c %s " + apk).output));

  const std::string badging = fixtures::runCommand("/usr/bin/aapt dump badging " + apk).output;
  EXPECT_NE(badging.find("package: name='" + j["packageName"].get<std::string>() +
                         "' versionCode='" + std::to_string(j["versionCode"].get<int>()) + "'"),
            std::string::npos)
      << badging;

  // apksigner prints the digest in lower case, so the tool's text is lowered before it is searched
  // for.
  std::string md5 = j["certMd5"];
  for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string certs =
      fixtures::runCommand("/usr/bin/apksigner verify --print-certs " + apk).output;
  EXPECT_NE(certs.find("Signer #1 certificate MD5 digest: " + md5), std::string::npos) << certs;
  ASSERT_EQ(j["signers"].size(), 1u);
  EXPECT_EQ(j["signers"][0]["scheme"], "v1");
  EXPECT_EQ(j["signers"][0]["verified"], true);
  EXPECT_EQ(j["signers"][0]["taken"], true);

  // unzip -v: length, method, size, ratio, date, time, CRC-32 (eight digits), name.
  std::vector<std::string> listed;
  for (const std::string& line : linesOf(fixtures::runCommand("/usr/bin/unzip -v " + apk).output)) {
    std::istringstream words(line);
    std::string length, method, size, ratio, date, time, crc, name;
    // Lines with fewer than eight words, such as the archive's name and the totals, fail the
    // extraction here. The column titles and the dashes do have eight words; the digit check on
    // the first one drops them.
    if (!(words >> length >> method >> size >> ratio >> date >> time >> crc >> name)) continue;
    if (length.find_first_not_of("0123456789") != std::string::npos || crc.size() != 8) continue;
    // crcText writes no leading zeros, so unzip's are removed: "00ab12cd" becomes "ab12cd". For
    // "00000000" find_first_not_of gives npos, and min falls back to index 7, which leaves "0".
    listed.push_back(name + "|" + length + "|" +
                     crc.substr(std::min(crc.find_first_not_of('0'), crc.size() - 1)));
  }
  // unzip lists in archive order and the tool in name order, so sorting makes the two lists
  // comparable element by element.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> rules;
  for (const auto& e : j["entries"]) rules.push_back(e["rule"]);
  EXPECT_EQ(rules, listed);

  ASSERT_EQ(j["dexImages"].size(), 2u);
  for (const auto& image : j["dexImages"]) {
    const std::string name = image["name"];
    EXPECT_EQ(image["sha256"], sha256Of("/usr/bin/unzip -p " + apk + " " + name)) << name;
    // `image` is const, and operator[] on a const JSON object requires the key to exist: "strings"
    // has to be written even without --strings, as an empty array.
    EXPECT_TRUE(image["strings"].empty());
  }
  EXPECT_EQ(j["dexImages"][1]["classes"][0], "com.adnet.payload.Loader");
}

// --target-sdk names the release the signer is chosen for, in the output too; the environment
// gives it when the flag does not, and a value that is no release is refused.
TEST_F(DigestTool, TargetSdkIsTakenFromTheFlagOrTheEnvironment) {
  const std::string apk = package("flashlight.apk");
  // The row without a flag expects the default release, 35. "28x" must be refused as a whole and
  // not read as 28. In the refused rows targetSdk is a filler that nothing checks.
  const struct {
    const char* args;
    int exitCode;
    int targetSdk;
  } cases[] = {
      {"", 0, 35},
      {"--target-sdk 21", 0, 21},
      {"--target-sdk 0", 2, 0},
      {"--target-sdk 28x", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult run = amscan(std::string("features --json ") + c.args + " " + apk);
    ASSERT_EQ(run.exitCode, c.exitCode) << run.output;
    // A refused value leaves no JSON to parse.
    if (c.exitCode != 0) continue;
    const nlohmann::json j = nlohmann::json::parse(run.output);
    EXPECT_EQ(j["targetSdk"], c.targetSdk);
    EXPECT_EQ(j["signers"][0]["taken"], true);  // v1 counts on every release
    // A v1 signer has no SDK range; the 0 held in SignerFeature comes out as null, not as a
    // number.
    EXPECT_TRUE(j["signers"][0]["minSdk"].is_null());
  }
  // The assignment before the second command holds for that command alone, so only the second line
  // of output shows the environment's release.
  const CommandResult fromEnvironment =
      amscan("features --json " + apk + " ; AMSCAN_TARGET_SDK=30 " + std::string(AMSCAN_TOOL) +
             " features --json " + apk);
  const std::vector<std::string> lines = linesOf(fromEnvironment.output);
  ASSERT_EQ(lines.size(), 2u) << fromEnvironment.output;
  EXPECT_EQ(nlohmann::json::parse(lines[1])["targetSdk"], 30);
  // Both are given with different values, 30 and 24, so the result tells which one was used.
  const CommandResult flagWins =
      fixtures::runCommand("AMSCAN_TARGET_SDK=30 " + std::string(AMSCAN_TOOL) +
                           " features --json --target-sdk 24 " + apk);
  EXPECT_EQ(nlohmann::json::parse(flagWins.output)["targetSdk"], 24);
}

TEST_F(DigestTool, FeatureStringsAreListedOnlyWhenAskedAndCutAtTheCap) {
  const std::string apk = package("flashlight.apk");
  const nlohmann::json whole =
      nlohmann::json::parse(amscan("features --json --strings " + apk).output);
  const nlohmann::json cut = nlohmann::json::parse(
      amscan("features --json --strings --max-string-bytes 12 " + apk).output);
  const auto& strings = whole["dexImages"][0]["strings"];
  ASSERT_FALSE(strings.empty());
  // The cap shortens strings but drops none, so index i means the same string in both lists.
  ASSERT_EQ(cut["dexImages"][0]["strings"].size(), strings.size());
  bool anyCut = false;
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string text = strings[i]["text"];
    const auto& short_ = cut["dexImages"][0]["strings"][i];
    EXPECT_FALSE(strings[i].contains("cut"));
    EXPECT_EQ(short_["text"], text.substr(0, 12));
    // A text of exactly 12 bytes is complete. A longer one, say 30 bytes, must be listed with 12
    // bytes of text, "cut" true and "bytes" 30.
    if (text.size() <= 12) continue;
    anyCut = true;
    EXPECT_EQ(short_["cut"], true);
    EXPECT_EQ(short_["bytes"], text.size());
  }
  // Without a string above the cap the loop would have skipped the checks that matter and still
  // passed.
  EXPECT_TRUE(anyCut);
  const std::string listing = amscan("features --strings " + apk).output;
  EXPECT_NE(listing.find("    ConstantString \"https://ads."), std::string::npos) << listing;
  EXPECT_EQ(amscan("features " + apk).output.find("ConstantString"), std::string::npos);
}

// The skeleton written for the three demo packages gives each its own record, which rules test
// shows matching that package and no other.
TEST_F(DigestTool, FeaturesAsRulesMatchTheirPackages) {
  const std::string names[] = {"flashlight.apk", "notes.apk", "wallpaper.apk"};
  std::string paths;
  for (const std::string& name : names) {
    // Appended: GCC 12 at -O3 reports a false -Wrestrict in " " + a temporary (bug 105329).
    paths += ' ';
    paths += package(name);
  }
  // The rule file goes straight from one process to the other through /dev/stdin. `paths` starts
  // with a space, so it can be appended to either command. The exit code is that of `rules test`.
  const CommandResult run = amscan("features --as-rules --first-id 40" + paths + " | " +
                                   AMSCAN_TOOL + " rules test --json /dev/stdin" + paths);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;  // three packages, the summary, the unmatched
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["path"], package(names[i]));
    // Ids count up from --first-id in the order of the paths: 40, 41 and 42.
    EXPECT_EQ(j["verdict"]["recordId"], 40 + static_cast<int>(i)) << lines[i];
    // A record that also held on another package would show up there as a second match.
    EXPECT_EQ(j["explanation"]["matches"].size(), 1u) << lines[i];
  }
  EXPECT_TRUE(nlohmann::json::parse(lines[4])["unmatched"].empty()) << lines[4];
}

TEST_F(DigestTool, FeaturesOfWhatIsNoPackageSayWhyAndExitTwo) {
  fixtures::writeFile(file("not.apk"), "not a zip");
  // The unreadable file comes first, so the listing of notes.apk shows that the run goes on after
  // a failure; the exit code still reports it.
  const CommandResult run = amscanAll("features " + file("not.apk") + " " + package("notes.apk"));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(linesOf(run.output)[0].rfind("amscan: " + file("not.apk") + ": ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find(package("notes.apk") + ":\n  PackageName com.vaultkit.demo.notes"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace kiln
