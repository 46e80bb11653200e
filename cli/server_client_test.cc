/*
 * Feeds fixed reply strings to outcomeFromReply and checks the Outcome each one leaves, with no
 * socket or service involved. One test reads a full detection field by field; the other runs a
 * table of replies that end in an error, where the return value and the error text are checked
 * apart.
 */
#include "cli/server_client.h"

#include <gtest/gtest.h>

#include <string>

namespace kiln {
namespace {

constexpr const char* kDetected =
    R"j({"schema":2,"path":"stream","request":{"packageName":"com.example","versionCode":3,)j"
    R"j("apkSize":3071,"certMd5":"2E50"},"detected":true,"verdict":{"recordId":1001,"category":3,)j"
    R"j("categoryName":"category 3 (ranked first)","name":"Android.Trojan.X","description":"d",)j"
    R"j("label":"trojan","advice":"uninstall","reportedNumber":4},"analysis":{"analysisStatus":0,)j"
    R"j("analysisReason":"","notes":[],"signers":[],"complete":true}})j";

// Becomes an error only because detected is false, analysisStatus has the
// kAnalysisPackageUnreadable bit and a note has the code package-not-opened; without any of these,
// refuseUnopened leaves an ordinary result.
constexpr const char* kUnopened =
    R"j({"request":{"packageName":"","versionCode":0,"apkSize":0,"certMd5":""},"detected":false,)j"
    R"j("verdict":{"recordId":0,"category":0,"name":"","description":"","label":"","advice":"",)j"
    R"j("reportedNumber":0},"analysis":{"analysisStatus":1,"analysisReason":"package not opened",)j"
    R"j("notes":[{"code":"package-not-opened","text":"not a zip"}],"signers":[],"complete":false}})j";

TEST(ServerClient, ADetectionReplyFillsTheOutcomeOfTheScan) {
  Outcome o;
  o.path = "a.apk";
  ASSERT_TRUE(outcomeFromReply(kDetected, o));
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.detected);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.result.apkKey.packageName, "com.example");
  EXPECT_EQ(o.result.apkKey.versionCode, 3);
  EXPECT_EQ(o.result.apkKey.apkSize, 3071);
  // The path comes from o.path, set before the call, not from the "path":"stream" of the reply.
  EXPECT_EQ(o.result.apkKey.apkPath, "a.apk");
  EXPECT_EQ(o.result.virusId, 1001);
  EXPECT_EQ(o.result.text5, "Android.Trojan.X");
  EXPECT_EQ(o.result.number4, 4);
  ASSERT_TRUE(o.served.has_value());
  EXPECT_EQ(o.served->details["notes"], nlohmann::ordered_json::array());
}

// `understood` is the expected return value: true also for a reply that reports an error in a
// known form.
struct ReplyCase {
  const char* what;
  std::string reply;
  bool understood;
  std::string error;
};

TEST(ServerClient, RepliesThatAreNoResultAreErrors) {
  const std::string noVerdict = R"j({"request":{},"detected":false,"analysis":{}})j";
  const ReplyCase cases[] = {
      {"an error line", "stream: MAX QUEUE EXCEEDED ERROR", true, "MAX QUEUE EXCEEDED"},
      {"a package not opened", kUnopened, true, "not an APK: not a zip"},
      {"no verdict", noVerdict, false, "the service answered with no result: " + noVerdict},
      {"cut JSON", std::string(kDetected).substr(0, 40), false,
       "the service answered with no result: " + std::string(kDetected).substr(0, 40)},
      {"an unknown command", "UNKNOWN COMMAND", false,
       "the service answered with no result: UNKNOWN COMMAND"},
      {"nothing", "", false, "the service answered with no result: "},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Outcome for each case, since outcomeFromReply does not clear an error left by an
    // earlier reply.
    Outcome o;
    EXPECT_EQ(outcomeFromReply(c.reply, o), c.understood);
    EXPECT_EQ(o.error, c.error);
    // For the unopened package this checks a reset: readAnalysis fills `served` before
    // refuseUnopened drops it.
    EXPECT_FALSE(o.served.has_value());
  }
}

}  // namespace
}  // namespace kiln
