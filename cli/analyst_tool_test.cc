// What analysts run beside a scan, run as processes on the demo packages: `scan --sarif`, its
// logs checked against the SARIF 2.1.0 schema by Microsoft's SARIF multitool (installed from the
// npm registry into the build tree on first use), and `rules import` of hand-written feeds.
#include "tools/fixtures/demo_world_tool.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::TempDir;

constexpr const char* kMultitoolVersion = "5.7.0";

std::string multitool() {
  return std::string(AMSCAN_SARIF_TOOLS) +
         "/node_modules/@microsoft/sarif-multitool-linux/Sarif.Multitool";
}

// Installs the multitool once per build tree; the lock keeps tests run at once from installing it
// together. Empty, or what npm said when it failed.
std::string installMultitool() {
  const std::string dir = AMSCAN_SARIF_TOOLS;
  const CommandResult installed = fixtures::runCommand(
      "mkdir -p " + dir + " && flock " + dir + "/.lock sh -c 'test -x " + multitool() +
      " || npm install --prefix " + dir + " --no-audit --no-fund --loglevel=error " +
      "@microsoft/sarif-multitool@" + kMultitoolVersion + "' && chmod u+x " + multitool());
  return installed.exitCode == 0 ? "" : installed.output;
}

class AnalystTool : public fixtures::DemoWorldTool {
 protected:
  // The log the scan writes to standard output, parsed; its status in `status`.
  static nlohmann::json sarifOf(const std::string& args, const std::string& log, int& status) {
    status = fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --sarif --db " + database() +
                                  " " + args + " >" + log + " 2>/dev/null")
                 .exitCode;
    return nlohmann::json::parse(fixtures::readFile(log));
  }
};

std::vector<std::string> resultUris(const nlohmann::json& log) {
  std::vector<std::string> uris;
  for (const nlohmann::json& result : log["runs"][0]["results"]) {
    uris.push_back(result["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]);
  }
  return uris;
}

std::set<std::string> notificationIds(const nlohmann::json& log) {
  std::set<std::string> ids;
  for (const nlohmann::json& n : log["runs"][0]["invocations"][0]["toolExecutionNotifications"]) {
    ids.insert(n["descriptor"]["id"].get<std::string>());
  }
  return ids;
}

TEST_F(AnalystTool, ScanLogsHoldDetectionsAndNotificationsAndValidate) {
  const std::string bundle = file("app.apks");
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("splits/base.apk", fixtures::readBytes(package("notes.apk")))
                  .addStored("splits/extra.apk", fixtures::readBytes(package("flashlight.apk")))
                  .writeFile(bundle));
  const std::string odd = file("odd\xff name.apk");
  ASSERT_TRUE(fixtures::writeBytes(odd, fixtures::readBytes(package("wallpaper.apk"))));
  ASSERT_TRUE(fixtures::writeFile(file("broken.apk"), "PK\3\4 cut short"));

  int status = 0;
  const nlohmann::json full =
      sarifOf(packages() + " " + bundle + " '" + odd + "' " + file("broken.apk"),
              file("full.sarif"), status);
  EXPECT_EQ(status, 2);  // the package that could not be scanned wins over the detections
  const std::string root = "file://" + dir_->path();
  EXPECT_EQ(resultUris(full),
            (std::vector<std::string>{
                root + "/app.apks!splits/extra.apk", root + "/odd%FF%20name.apk",
                root + "/packages/flashlight.apk", root + "/packages/wallpaper.apk"}));
  const nlohmann::json& run = full["runs"][0];
  ASSERT_EQ(run["tool"]["driver"]["rules"].size(), 2u);
  EXPECT_EQ(run["tool"]["driver"]["rules"][0]["id"], "1001");
  EXPECT_EQ(run["tool"]["driver"]["rules"][0]["name"], "Android.Trojan.AdPayload.A");
  EXPECT_EQ(run["tool"]["driver"]["rules"][1]["id"], "1002");
  EXPECT_EQ(run["results"][0]["ruleIndex"], 0);
  EXPECT_EQ(run["results"][1]["ruleIndex"], 1);
  EXPECT_EQ(run["invocations"][0]["executionSuccessful"], false);
  EXPECT_EQ(notificationIds(full), (std::set<std::string>{"package-not-scanned"}));

  // A package read with a limit reached is not silently clean.
  const nlohmann::json limited =
      sarifOf("--max-dex-images 1 " + package("notes.apk") + " " + package("flashlight.apk"),
              file("limited.sarif"), status);
  EXPECT_EQ(notificationIds(limited), (std::set<std::string>{"analysis-incomplete"}));
  EXPECT_EQ(limited["runs"][0]["invocations"][0]["executionSuccessful"], true);

  // --quiet and --no-summary would leave no log.
  EXPECT_EQ(amscan("scan --sarif --quiet --db " + database() + " " + packages()).exitCode, 2);

  const std::string failed = installMultitool();
  ASSERT_EQ(failed, "") << "the SARIF multitool could not be installed from npm";
  for (const char* log : {"full.sarif", "limited.sarif"}) {
    SCOPED_TRACE(log);
    const std::string checked = file(std::string(log) + ".check");
    const CommandResult validated =
        fixtures::runCommand("DOTNET_CLI_TELEMETRY_OPTOUT=1 " + multitool() + " validate -o " +
                             checked + " " + file(log));
    ASSERT_EQ(validated.exitCode, 0) << validated.output;
    // The validator's own log: a result of level "error" is a schema violation or a broken
    // SARIF rule; warnings are advice (an informationUri, a line region).
    const nlohmann::json report = nlohmann::json::parse(fixtures::readFile(checked));
    for (const nlohmann::json& result : report["runs"][0]["results"]) {
      EXPECT_NE(result.value("level", "warning"), "error") << result.dump();
    }
  }
}

// The demo signer's certificate, which signs every demo package.
constexpr const char* kDemoCert = "2E50853F26F54503F043BE6D6FA0198E";

TEST_F(AnalystTool, ImportedFeedsGiveRuleFilesThatMatchThePackagesTheyName) {
  struct Case {
    const char* source;
    const char* name;
    std::string feed;
  };
  const std::string colons = "2e:50:85:3f:26:f5:45:03:f0:43:be:6d:6f:a0:19:8e";
  const Case cases[] = {
      {"hashes", "list.txt", "# demo\n" + colons + "  Demo.Signer\n"},
      {"csv", "feed.csv", "name,x509-fingerprint-md5,note\nDemo.Signer," + colons + ",x\n"},
      {"misp", "event.json",
       R"({"Event": {"id": "5", "info": "Demo.Signer", "Attribute": [{"type": "domain",)"
       R"( "value": "x.example"}], "Object": [{"name": "x509", "Attribute": [{"type":)"
       R"( "x509-fingerprint-md5", "value": ")" +
           colons + R"("}]}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(fixtures::writeFile(file(c.name), c.feed));
    const std::string rules = file(std::string(c.name) + ".rules.json");
    const CommandResult imported =
        amscan("rules import --from " + std::string(c.source) +
               " --first-id 7000 --label trojan --data-version 3 -o " + rules + " " + file(c.name));
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_EQ(imported.output, "amscan: rules import: 1 record from 1 indicator\n");
    EXPECT_EQ(fixtures::readFile(rules),
              nlohmann::ordered_json::parse(
                  R"({"schema": 2, "dataVersion": 3, "records": [{"action": "add", "id": 7000,)"
                  R"( "category": 3, "priority": 0, "name": "Demo.Signer", "description": "",)"
                  R"( "label": "trojan", "advice": "", "features": [{"kind": "CertMd5",)"
                  R"( "text": "2E50853F26F54503F043BE6D6FA0198E"}]}]})")
                      .dump(2) +
                  "\n");
    const CommandResult tested =
        amscan("rules test --no-summary " + rules + " " + package("flashlight.apk"));
    EXPECT_EQ(tested.exitCode, 1) << tested.output;
    EXPECT_EQ(
        tested.output.rfind(
            package("flashlight.apk") + ": DETECTED Demo.Signer | record 7000 | category 3", 0),
        0u)
        << tested.output;
    EXPECT_NE(tested.output.find(std::string("CertMd5 \"") + kDemoCert + "\""), std::string::npos)
        << tested.output;
  }
  // A feed with a line at fault writes nothing and names the line.
  ASSERT_TRUE(fixtures::writeFile(file("bad.txt"), colons + "\nnot-a-digest\n"));
  const CommandResult refused =
      amscan("rules import --from hashes -o " + file("bad.json") + " " + file("bad.txt"));
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.output, "amscan: rules import: " + file("bad.txt") +
                                ":2: \"not-a-digest\" is neither a certificate MD5 (32 hex "
                                "digits) nor a package SHA-256 (64)\n");
  EXPECT_NE(::access(file("bad.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiln
