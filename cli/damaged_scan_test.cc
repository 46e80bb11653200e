// Runs the amscan tool as a process over a directory of damaged packages written by
// amscan_damaged_packages, and over the legitimate reference package.
#include "tools/damage/damaged_packages.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::TempDir;
using nlohmann::json;

constexpr int kExitClean = 0;
constexpr int kExitError = 2;

struct ToolRun {
  int exitCode = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

class DamagedScan : public ::testing::Test {
 protected:
  // A failure here is kept and reported by every test (an ASSERT in SetUpTestSuite would only
  // skip them).
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string signer = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-signer.pem";
    const CommandResult written =
        fixtures::runCommand(std::string(AMSCAN_DAMAGE_WRITER) + " " + dir_->path() + " " +
                             std::to_string(kCount) + " " + signer);
    const CommandResult created =
        fixtures::runCommand(std::string(AMSCAN_TOOL) + " db create " + database() + " " +
                             AMSCAN_SOURCE_ROOT + "/samples/demo-rules.json");
    setupError_ = new std::string();
    if (written.exitCode != 0) *setupError_ = "writing the packages failed: " + written.output;
    if (created.exitCode != 0) *setupError_ += "creating the database failed: " + created.output;
    damagedRun_ = new ToolRun(scan("--json --no-progress", damagedDir()));
  }
  void SetUp() override { ASSERT_EQ(*setupError_, ""); }
  static void TearDownTestSuite() {
    delete damagedRun_;
    damagedRun_ = nullptr;
    delete setupError_;
    setupError_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static ToolRun scan(const std::string& flags, const std::string& target) {
    const std::string out = dir_->file("stdout.txt");
    const std::string err = dir_->file("stderr.txt");
    ToolRun run;
    run.exitCode =
        fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " scan " + flags + " --db " +
                             database() + " " + target + " >" + out + " 2>" + err + "; }")
            .exitCode;
    std::istringstream lines(fixtures::readFile(out));
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    run.errors = fixtures::readFile(err);
    return run;
  }

  static std::string database() { return dir_->file("demo.amf"); }
  static std::string damagedDir() { return dir_->file("damaged"); }
  static std::string damagedPath(size_t index) {
    return damagedDir() + "/" + damage::damagedName(index);
  }
  // The JSON line of damaged package `index`; a null value when the line is not there.
  static json resultOf(size_t index) {
    if (index >= damagedRun_->lines.size()) return json();
    return json::parse(damagedRun_->lines[index], nullptr, false);
  }
  static size_t indexOf(const std::string& kind) {
    for (size_t i = 0; i < kCount; ++i) {
      if (damage::damagedName(i).find("-" + kind + ".apk") != std::string::npos) return i;
    }
    ADD_FAILURE() << "no package of kind " << kind;
    return 0;
  }

  static constexpr size_t kCount = AMSCAN_DAMAGED_COUNT;
  static TempDir* dir_;
  static ToolRun* damagedRun_;
  static std::string* setupError_;
};

TempDir* DamagedScan::dir_ = nullptr;
ToolRun* DamagedScan::damagedRun_ = nullptr;
std::string* DamagedScan::setupError_ = nullptr;

// The stable code of a report entry ({"code", "text"}); empty when there is none.
std::string codeOf(const json& note) { return note.is_object() ? note.value("code", "") : ""; }

// The code of why a package was not fully read, as the analysis states it; empty when it states
// nothing.
std::string incompleteReason(const json& analysis) {
  if (!analysis["limitsReached"].empty()) return "limit: " + codeOf(analysis["limitsReached"][0]);
  for (const json& image : analysis["dexImages"]) {
    if (!image["read"].get<bool>()) return "skipped DEX: " + codeOf(image["skipReason"]);
  }
  if (!analysis["signatureProblem"].is_null()) {
    return "signature: " + codeOf(analysis["signatureProblem"]);
  }
  if (!analysis["duplicateEntries"].empty()) {
    return "duplicate: " + codeOf(analysis["duplicateEntries"][0]);
  }
  return analysis["droppedClassDefinitions"].get<uint64_t>() != 0 ? "dropped class definitions"
                                                                  : "";
}

TEST_F(DamagedScan, ToolEndsWithAnExitStatusAndOneJsonLinePerPackage) {
  const ToolRun& run = *damagedRun_;
  EXPECT_GE(run.exitCode, kExitClean) << run.errors;
  EXPECT_LE(run.exitCode, kExitError) << run.errors;
  ASSERT_EQ(run.lines.size(), kCount + 1) << run.errors;
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(damage::damagedName(i));
    const json result = resultOf(i);
    ASSERT_TRUE(result.is_object()) << run.lines[i];
    EXPECT_EQ(result["path"], damagedPath(i));
  }
  const json summary = json::parse(run.lines.back(), nullptr, false);
  ASSERT_TRUE(summary.contains("summary")) << run.lines.back();
  EXPECT_EQ(summary["summary"]["packages"], kCount);
  // Truncated and random packages are never archives, so some packages must be errors.
  EXPECT_EQ(run.exitCode, kExitError);
  EXPECT_GT(summary["summary"]["errors"].get<size_t>(), 0u);
}

TEST_F(DamagedScan, EveryPackageNotFullyReadStatesItsReason) {
  for (size_t i = 0; i < kCount && i < damagedRun_->lines.size(); ++i) {
    SCOPED_TRACE(damage::damagedName(i));
    const json result = resultOf(i);
    if (result.contains("error")) {
      EXPECT_FALSE(result["error"].get<std::string>().empty());
      continue;
    }
    const json& analysis = result["analysis"];
    ASSERT_TRUE(analysis.is_object()) << damagedRun_->lines[i];
    if (!analysis["complete"].get<bool>()) {
      EXPECT_FALSE(incompleteReason(analysis).empty()) << damagedRun_->lines[i];
    }
  }
}

TEST_F(DamagedScan, PackagesThatAreNoArchiveAreErrors) {
  for (size_t i = 0; i < kCount && i < damagedRun_->lines.size(); ++i) {
    const std::string name = damage::damagedName(i);
    if (name.find("-truncated.") == std::string::npos &&
        name.find("-random.") == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(name);
    const std::string error = resultOf(i).value("error", "");
    if (name.find("-truncated.") != std::string::npos) {
      // A cut inside the first four bytes leaves no zip signature at all.
      EXPECT_TRUE(error == "not an APK: truncated archive: no end record" ||
                  error == "not an APK: empty file" || error == "not an APK: not a zip archive")
          << error;
    } else {
      EXPECT_EQ(error.rfind("not an APK: ", 0), 0u) << error;
    }
  }
}

TEST_F(DamagedScan, EachHeavyPackageGivesItsReason) {
  struct Case {
    const char* kind;
    const char* expected;  // the reason incompleteReason gives, or "complete"
  };
  const std::vector<Case> cases = {
      {"bomb-dex-true-size", "skipped DEX: dex-invalid"},
      {"bomb-dex-small", "skipped DEX: dex-invalid"},
      {"bomb-dex-huge", "skipped DEX: entry-unreadable"},
      {"bomb-cert-true-size", "limit: entry-bytes-limit"},
      {"bomb-cert-small", "signature: v1-signature-unreadable"},
      {"names-65535", "complete"},
      {"names-100000-count-65535", "limit: records-past-count"},
      {"names-100000-count-34464", "limit: records-past-count"},
      {"multidex-1000", "limit: dex-images-limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const json analysis = resultOf(indexOf(c.kind))["analysis"];
    ASSERT_TRUE(analysis.is_object());
    EXPECT_EQ(analysis["complete"].get<bool>() ? "complete" : incompleteReason(analysis),
              c.expected);
  }
}

TEST_F(DamagedScan, BombedManifestLeavesTheScanWithAWarning) {
  const json result = resultOf(indexOf("bomb-manifest-small"));
  EXPECT_EQ(result.value("warning", ""),
            "AndroidManifest.xml cannot be extracted; scanned with an empty package name and "
            "version 0");
  EXPECT_EQ(result["request"]["packageName"], "");
}

// A central directory of 100000 records whose end record counts 34464 (100000 modulo 65536),
// with the manifest, the DEX images and the signature in the records past the count. A reader
// that stops at the count sees none of them; the analysis must not then claim to be complete.
TEST_F(DamagedScan, RecordsPastTheEndRecordCountAreNotReportedComplete) {
  const json analysis = resultOf(indexOf("names-100000-dex-last"))["analysis"];
  ASSERT_TRUE(analysis.is_object());
  EXPECT_FALSE(analysis["complete"].get<bool>());
  EXPECT_FALSE(incompleteReason(analysis).empty());
}

TEST_F(DamagedScan, TextOutputEndsWithTheSummaryLine) {
  const ToolRun run = scan("--no-progress", damagedDir());
  EXPECT_EQ(run.exitCode, kExitError) << run.errors;
  ASSERT_EQ(run.lines.size(), kCount + 1);
  EXPECT_EQ(run.lines.back().rfind(std::to_string(kCount) + " packages scanned: ", 0), 0u)
      << run.lines.back();
}

TEST_F(DamagedScan, ReferencePackageIsReadCompletely) {
  const ToolRun run = scan("--json --no-progress", dir_->file("reference/reference.apk"));
  EXPECT_EQ(run.exitCode, kExitClean) << run.errors;
  ASSERT_EQ(run.lines.size(), 2u) << run.errors;
  const json result = json::parse(run.lines[0], nullptr, false);
  ASSERT_TRUE(result.is_object()) << run.lines[0];
  EXPECT_EQ(result["request"]["packageName"], "com.example.reference");
  EXPECT_EQ(result["analysis"]["complete"], true) << run.lines[0];
  EXPECT_EQ(result["analysis"]["dexImages"][0]["read"], true);
}

}  // namespace
}  // namespace kiln
