// Runs the amscan tool as a process on the demo packages and databases made for each test suite.
#include "tools/fixtures/demo_world_tool.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::CommandResult;
using fixtures::linesOf;
using fixtures::TempDir;

// Runs the amscan program as a separate process and checks what it prints, its exit status and the
// bytes of the databases it leaves. A typical test builds packages, rule files or lists in the
// suite's directory, passes their paths in a shell line, splits the output into lines and compares
// them whole, by prefix or as parsed JSON. The tests that send signals fork and exec the tool
// directly, because they need its own process id. The directory and the demo database are shared
// by the whole suite, so a test that changes a database successfully does so on one it created
// itself. The exit statuses checked are 0 for nothing detected, 1 for a detection, 2 for an error
// and 128 plus the number for a stop signal.
constexpr const char* kFlashlightCert = "2E50853F26F54503F043BE6D6FA0198E";
// Serves as the pass phrase and also as the needle searched for in the tool's output, so it has to
// be a text that no ordinary message would contain.
constexpr const char* kPhrase = "Test-Only-Pass-Phrase-000001";
// Has to equal the tool's own number of warnings shown before it sums up;
// RuleFileBombsAreRefusedOrSummedUpInAFewLines expects this many lines plus one.
constexpr size_t kShownWarnings = 5;  // of one kind, before the line that counts the rest

// Adds a run that keeps the two output streams apart. Tests that expect an error message in the
// result use amscan(), whose output they compare with the whole "amscan: ..." line; tests that
// parse JSON or count result lines use amscanStdout(), so that a warning cannot slip in between
// the lines.
class AmscanTool : public fixtures::DemoWorldTool {
 protected:
  // Standard output only; standard error goes to `errors`.
  static CommandResult amscanStdout(const std::string& args, std::string* errors = nullptr) {
    // One fixed name serves every call, and the shell truncates it each time. A caller that wants
    // the error text must therefore take it through `errors` in the same call, and two calls must
    // not run at once.
    const std::string errFile = dir_->file("stderr.txt");
    // The arguments go into the shell line unquoted. Callers rely on that to pass redirections
    // such as "- < file" or a $(printf ...), and in return their paths must hold no spaces or
    // shell characters. The braces tie the 2> to the tool alone, and the "; " before the closing
    // brace is needed for the shell to recognise it as the end of the group.
    CommandResult result = fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " " + args +
                                                " 2>" + errFile + "; }");
    // With a null `errors` the error text stays in the file and the caller sees nothing of it.
    // Otherwise the string is replaced, not appended to, so one string can serve several runs in a
    // row.
    if (errors) {
      const Bytes bytes = fixtures::readBytes(errFile);
      errors->assign(bytes.begin(), bytes.end());
    }
    return result;
  }
};

// Naming the directory gives one line per package in path order (flashlight, notes, wallpaper) and
// then the summary, hence four lines. One detection is enough for status 1, although notes.apk is
// clean.
TEST_F(AmscanTool, ScanOfDemoPackagesDetectsTwoAndExitsOne) {
  const CommandResult run = amscanStdout("scan --db " + database() + " " + packages());
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(lines[0], package("flashlight.apk") +
                          ": DETECTED Android.Trojan.AdPayload.A | record 1001 | category 3 "
                          "(ranked first) | label: trojan | Hides an ad-fraud payload that loads "
                          "from a second DEX image | advice: uninstall");
  EXPECT_EQ(lines[1], package("notes.apk") + ": clean");
  // rfind(prefix, 0) can only match at position 0, so it gives 0 when the line starts with the
  // prefix and npos otherwise. The tests use this as their "starts with" check wherever the end of
  // a line varies or does not matter.
  EXPECT_EQ(lines[2].rfind(package("wallpaper.apk") +
                               ": DETECTED Android.Riskware.WallpaperUploader | record 1002 | "
                               "category 2 (ranked second) |",
                           0),
            0u);
  // Compared by its start only, since the summary goes on with the time the scan took.
  EXPECT_EQ(lines[3].rfind("3 packages scanned: 2 detected, 0 errors, 0 incomplete, ", 0), 0u);
}

// The JSON lines keep the order of the text lines, so index 0 is flashlight, 1 is notes and 3 is
// the summary. The parsed values are const, and operator[] on a const JSON object needs the key to
// exist; a renamed key is therefore a broken precondition and not just a failed comparison.
TEST_F(AmscanTool, JsonGivesRequestVerdictAndAnalysisPerPackage) {
  const CommandResult run = amscanStdout("scan --json --db " + database() + " " + packages());
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_EQ(lines.size(), 4u);
  const nlohmann::json flashlight = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(flashlight["path"], package("flashlight.apk"));
  EXPECT_EQ(flashlight["request"]["packageName"], "com.vaultkit.demo.flashlight");
  EXPECT_EQ(flashlight["request"]["versionCode"], 3);
  EXPECT_EQ(flashlight["request"]["certMd5"], kFlashlightCert);
  EXPECT_EQ(flashlight["request"]["apkPath"], package("flashlight.apk"));
  EXPECT_EQ(flashlight["detected"], true);
  EXPECT_EQ(flashlight["schema"], 2);
  EXPECT_EQ(flashlight["verdict"]["recordId"], 1001);
  EXPECT_EQ(flashlight["verdict"]["category"], 3);
  EXPECT_EQ(flashlight["verdict"]["categoryName"], "category 3 (ranked first)");
  EXPECT_EQ(flashlight["verdict"]["name"], "Android.Trojan.AdPayload.A");
  EXPECT_EQ(flashlight["verdict"]["label"], "trojan");
  EXPECT_EQ(flashlight["verdict"]["advice"], "uninstall");
  // A reference into `flashlight`, which outlives it. The summary further down is copied instead,
  // because there the parsed document is a temporary that ends with the statement.
  const nlohmann::json& analysis = flashlight["analysis"];
  EXPECT_EQ(analysis["signatureSource"], "v1");
  EXPECT_EQ(analysis["complete"], true);
  // Has to be an ASSERT: the lines below index element 1, and reading past the end of a const JSON
  // array is undefined.
  ASSERT_EQ(analysis["dexImages"].size(), 2u);
  EXPECT_EQ(analysis["dexImages"][1]["name"], "classes2.dex");
  EXPECT_EQ(analysis["dexImages"][1]["version"], "035");
  EXPECT_EQ(analysis["dexImages"][1]["read"], true);

  const nlohmann::json notes = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(notes["detected"], false);
  // A package without a detection still carries a verdict object, and record id 0 stands for "no
  // record" in it.
  EXPECT_EQ(notes["verdict"]["recordId"], 0);
  EXPECT_EQ(notes["request"]["versionCode"], 12);

  // The counts are those of the text summary: 3 packages, of which flashlight and wallpaper are
  // detected.
  const nlohmann::json summary = nlohmann::json::parse(lines[3])["summary"];
  EXPECT_EQ(summary["packages"], 3);
  EXPECT_EQ(summary["detections"], 2);
  EXPECT_EQ(summary["errors"], 0);
}

TEST_F(AmscanTool, OrderDoesNotDependOnTheNumberOfThreads) {
  // Many copies so that the threads really interleave.
  const std::string many = file("many");
  // Makes the three levels the copies are spread over: the directory itself, a, and a/b.
  fixtures::runCommand("mkdir -p " + many + "/a/b");
  for (int i = 0; i < 24; ++i) {
    // The place depends on i % 3 and the package on i % 2, so each level gets 8 files and both
    // kinds of package. For example, i = 4 puts flashlight.apk at /a/p4.apk and i = 9 puts
    // notes.apk at /a/b/p9.apk. Neighbouring results thus differ in text and in the work they
    // take.
    const std::string sub = i % 3 == 0 ? "/a/b/" : i % 3 == 1 ? "/a/" : "/";
    fixtures::runCommand("cp " + package(i % 2 ? "notes.apk" : "flashlight.apk") + " " + many +
                         sub + "p" + std::to_string(i) + ".apk");
  }
  // The walk must leave this one out; the count of 24 below would be 25 if it were scanned.
  fixtures::writeFile(many + "/not-a-package.txt", "plain text");
  // Gives the result lines of one scan with the summary taken off. The summary holds the elapsed
  // time, so two runs could not be compared with it.
  auto scan = [&](int jobs) {
    std::vector<std::string> lines =
        linesOf(amscanStdout("scan --no-progress --jobs " + std::to_string(jobs) + " --db " +
                             database() + " " + many)
                    .output);
    lines.pop_back();  // the summary, with its time
    return lines;
  };
  const std::vector<std::string> one = scan(1);
  ASSERT_EQ(one.size(), 24u);
  // Each line starts with its path, and the paths differ before they end, so sorting the lines is
  // the same as sorting the paths. The order is by byte: p1.apk comes before p10.apk because '.'
  // is less than '0', and a/b/ comes before a/p because 'b' is less than 'p'.
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  // Eight workers finish in an order that changes from run to run. Equality with the single-worker
  // list shows that results are put back in path order before they are printed.
  EXPECT_EQ(scan(8), one);
}

// The class that gives flashlight.apk away lies in classes2.dex. When strict formats skip that
// image, the verdict becomes clean with status 0, and the bracketed note on the line is what tells
// the user that part of the package was not looked at.
TEST_F(AmscanTool, StrictFormatsMissesTheSecondImageAndMarksIt) {
  const std::string args =
      "scan --strict-formats --db " + database() + " " + package("flashlight.apk");
  const CommandResult run = amscanStdout(args);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(
      linesOf(run.output)[0],
      package("flashlight.apk") +
          ": clean [incomplete analysis: classes2.dex skipped: not read with strict formats]");
  // The same scan, with the same clean verdict, turns from 0 into 2, so a script can tell "clean"
  // from "not fully read".
  EXPECT_EQ(amscanStdout(args + " --fail-incomplete").exitCode, 2);
  // The default reading is complete, so --fail-incomplete changes nothing there.
  EXPECT_EQ(
      amscanStdout("scan --fail-incomplete --db " + database() + " " + package("flashlight.apk"))
          .exitCode,
      1);
}

// Sets each limit so low that a demo package passes it, then checks that the JSON and the text
// output report the same limit. A case needs a package that passes exactly one limit, since the
// list of limits must have one element.
TEST_F(AmscanTool, LimitsReachedAreNamedAndMarkTheAnalysisIncomplete) {
  struct Case {
    const char* setting;
    const char* package;
    const char* code;
    // Tells the two kinds of limit apart. flashlight.apk has two DEX images, so a limit of 1 bites
    // only after the package was opened; a limit of 1 zip entry stops notes.apk while its
    // directory is read, so it does not count as opened.
    bool opened;
  };
  for (const Case& c :
       {Case{"AMSCAN_MAX_DEX_IMAGES=1", "flashlight.apk", "dex-images-limit", true},
        Case{"AMSCAN_MAX_ZIP_ENTRIES=1", "notes.apk", "zip-entries-limit", false}}) {
    SCOPED_TRACE(c.setting);
    // The common part of both runs ends in a redirection, and --json or --fail-incomplete is
    // appended behind it. The shell allows this, as a redirection may stand anywhere among the
    // words of a command.
    const std::string scan = std::string("env ") + c.setting + " " + AMSCAN_TOOL + " scan --db " +
                             database() + " " + package(c.package) + " 2>/dev/null";
    const CommandResult json = fixtures::runCommand("{ " + scan + " --json; }");
    const nlohmann::json analysis = nlohmann::json::parse(linesOf(json.output)[0])["analysis"];
    ASSERT_EQ(analysis["limitsReached"].size(), 1u) << json.output;
    EXPECT_EQ(analysis["limitsReached"][0]["code"], c.code);
    EXPECT_EQ(analysis["packageOpened"], c.opened);
    EXPECT_EQ(analysis["complete"], false);
    // The text line names the limit as the JSON's text does.
    const std::string limit = analysis["limitsReached"][0]["text"];
    // Without --json the limit appears only inside the bracket of the text line, and
    // --fail-incomplete is what makes the status 2.
    const CommandResult text = fixtures::runCommand("{ " + scan + " --fail-incomplete; }");
    EXPECT_EQ(text.exitCode, 2);
    // The closing bracket is left out of the search, so further reasons may follow the first one.
    EXPECT_NE(linesOf(text.output)[0].find("[incomplete analysis: " + limit), std::string::npos)
        << text.output;
  }
}

// Each reading limit is a flag of `amscan scan`; a flag given wins over its variable, and a
// variable still counts when its flag is not given.
TEST_F(AmscanTool, LimitFlagsSetTheLimitAndWinOverTheEnvironment) {
  // With an empty `environment` the command is plain "env amscan ...", which runs the tool with
  // the variables it inherits.
  struct Case {
    const char* environment;
    const char* flags;
    std::vector<std::string> limits;  // codes
  };
  const std::vector<std::string> one = {"dex-images-limit"};
  const std::vector<std::string> none = {};
  // The second and third rows set variable and flag against each other in both directions:
  // variable 1 with flag 64 gives no limit, variable 64 with flag 1 gives one. The fourth row
  // gives a flag for a different limit, which must not switch the variable off. "--max-dex-images
  // 1" and "--max-dex-images=1" cover both ways to write a value.
  for (const Case& c : {Case{"", "--max-dex-images 1", one},
                        Case{"AMSCAN_MAX_DEX_IMAGES=1", "--max-dex-images 64", none},
                        Case{"AMSCAN_MAX_DEX_IMAGES=64", "--max-dex-images=1", one},
                        Case{"AMSCAN_MAX_DEX_IMAGES=1", "--max-entry-bytes 268435456", one},
                        Case{"", "--max-zip-entries 1", {"zip-entries-limit"}}}) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.flags);
    const CommandResult run = fixtures::runCommand(
        std::string("{ env ") + c.environment + " " + AMSCAN_TOOL + " scan --json " + c.flags +
        " --db " + database() + " " + package("flashlight.apk") + " 2>/dev/null; }");
    ASSERT_FALSE(run.output.empty());
    const nlohmann::json analysis = nlohmann::json::parse(linesOf(run.output)[0])["analysis"];
    std::vector<std::string> codes;
    for (const nlohmann::json& limit : analysis["limitsReached"]) codes.push_back(limit["code"]);
    // The whole list is compared, so a limit reached that the case did not ask for fails the test
    // as well.
    EXPECT_EQ(codes, c.limits);
  }
}

TEST_F(AmscanTool, ScanHelpListsEveryLimitWithItsDefault) {
  const CommandResult help = amscan("scan --help");
  ASSERT_EQ(help.exitCode, 0);
  // The defaults are spelled out as the help prints them. Changing a default in the tool means
  // changing it here too; the last entry checks that the help also names an environment variable.
  for (const char* shown :
       {"--max-entry-bytes N=268435456", "--max-total-bytes N=268435456",
        "--max-zip-entries N=65535", "--max-directory-bytes N=67108864", "--max-dex-images N=64",
        "--max-name-bytes N=67108864", "AMSCAN_MAX_ENTRY_BYTES"}) {
    EXPECT_NE(help.output.find(shown), std::string::npos) << shown;
  }
}

TEST_F(AmscanTool, MalformedLimitFlagIsAnArgumentError) {
  // The values are a number with a letter behind it, a negative one, one above what 32 bits hold
  // (4294967295) and an empty one. The quotes in the last make the shell pass an empty argument
  // instead of none, so the option does have a value and it is the value that is refused.
  for (const char* flag : {"--max-dex-images 1x", "--max-dex-images -1",
                           "--max-entry-bytes 99999999999", "--max-total-bytes ''"}) {
    SCOPED_TRACE(flag);
    const CommandResult run =
        amscan(std::string("scan ") + flag + " --db " + database() + " " + package("notes.apk"));
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // The output also has to point to the help, which marks this as a mistake on the command line
    // and not as a scan that failed.
    EXPECT_NE(run.output.find("see amscan --help"), std::string::npos) << run.output;
  }
}

// Scans notes.apk under the wallpaper's package name and gets the wallpaper's record 1002, so the
// overrides replace what the package says before the rules are applied. The digest "abc" has no
// valid length, yet it comes back unchanged in the request.
TEST_F(AmscanTool, RequestOverridesApplyToOnePackage) {
  const CommandResult run = amscanStdout(
      "scan --json --package com.vaultkit.demo.wallpaper --version-code 5 --cert-md5 "
      "abc --db " +
      database() + " " + package("notes.apk"));
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const nlohmann::json notes = nlohmann::json::parse(linesOf(run.output)[0]);
  EXPECT_EQ(notes["verdict"]["recordId"], 1002);
  EXPECT_EQ(notes["request"]["versionCode"], 5);
  EXPECT_EQ(notes["request"]["certMd5"], "abc");

  // One set of overrides cannot describe several packages. The directory counts as the 3 packages
  // found in it, so the refusal comes after the walk but before any result is printed.
  const CommandResult two = amscan("scan --package x --db " + database() + " " + packages());
  EXPECT_EQ(two.exitCode, 2);
  EXPECT_EQ(two.output,
            "amscan: --package, --version-code and --cert-md5 apply to a single package (3 "
            "given)\n");
}

TEST_F(AmscanTool, EachUnusableInputGivesOneLineAndExitTwo) {
  // 200 letters, so that the text is refused for its content and not for being empty; an empty
  // file has a message of its own, checked in UnreadablePackagesSayWhatHappened.
  fixtures::writeBytes(file("text.txt"), fixtures::bytesOf(std::string(200, 'x')));
  struct Case {
    // Only names the case in a failure message through SCOPED_TRACE.
    const char* label;
    std::string args;
    std::string line;
  };
  // Covers each kind of input a command reads: options, a database (absent, or not one), and a
  // rule file. The output is compared whole, so a second line, such as a usage text behind the
  // error, fails the case.
  const Case cases[] = {
      {"misspelt option", "scan --jbos 2 --db " + database() + " " + packages(),
       "amscan: The following argument was not expected: --jbos; did you mean --jobs? (see "
       "amscan --help)"},
      {"missing database", "scan --db " + file("none.amf") + " " + packages(),
       "amscan: cannot open " + file("none.amf") + ": No such file or directory"},
      {"not a database", "db info " + file("text.txt"),
       "amscan: " + file("text.txt") +
           " is not a database (no \"amf\" header, and the body does not decode)"},
      {"not a database to scan with", "scan --db " + file("text.txt") + " " + packages(),
       "amscan: " + file("text.txt") +
           " is not a database (no \"amf\" header, and the body does not decode)"},
      {"missing rule file", "db create " + file("new.amf") + " " + file("none.json"),
       "amscan: cannot open " + file("none.json") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandResult run = amscan(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, c.line + "\n");
  }
}

// Gives the files as fake, absent, notes and gets them back as absent, fake, notes: an unreadable
// package takes its place in path order and does not stop the others. The clean notes.apk does not
// soften the status, because an error outranks every verdict.
TEST_F(AmscanTool, PackagesThatCannotBeReadAreErrors) {
  fixtures::writeBytes(file("fake.apk"), fixtures::bytesOf("not a zip at all"));
  const CommandResult run = amscanStdout("scan --db " + database() + " " + file("fake.apk") + " " +
                                         file("absent.apk") + " " + package("notes.apk"));
  EXPECT_EQ(run.exitCode, 2);
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(lines[0], file("absent.apk") + ": ERROR No such file or directory");
  EXPECT_EQ(lines[1], file("fake.apk") + ": ERROR not an APK: not a zip archive");
  EXPECT_EQ(lines[2], package("notes.apk") + ": clean");
  EXPECT_EQ(lines[3].rfind("3 packages scanned: 0 detected, 2 errors, 0 incomplete", 0), 0u);
}

// The manifest here is plain text instead of Android's binary XML. The scan goes on with an empty
// package name and version 0 and only warns. The class lies under com.adnet.payload., a prefix the
// demo database names, but the status stays 0, so the class alone does not make a detection.
TEST_F(AmscanTool, UnreadableManifestWarnsAndScansWithEmptyName) {
  const Bytes dex = fixtures::DexBuilder().addClass("Lcom/adnet/payload/X;").build();
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addDeflated("classes.dex", dex)
                  .addStored("AndroidManifest.xml", "<manifest package=\"a.b\"/>")
                  .writeFile(file("textmanifest.apk")));
  std::string errors;
  const CommandResult run =
      amscanStdout("scan --json --db " + database() + " " + file("textmanifest.apk"), &errors);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The warning has one place per output mode: a field of the object with --json, a line on
  // standard error without it. That keeps standard output a pure list of results in both modes.
  EXPECT_EQ(errors, "");  // JSON mode carries the warning in the object
  const nlohmann::json result = nlohmann::json::parse(linesOf(run.output)[0]);
  EXPECT_EQ(result["request"]["packageName"], "");
  EXPECT_EQ(result["request"]["versionCode"], 0);
  // The text is the same as in the standard error line below, minus the "amscan: path: warning:"
  // in front, so a change of wording has to be made in both places.
  EXPECT_EQ(result["warning"],
            "AndroidManifest.xml cannot be read: it is not binary XML; scanned with an empty "
            "package name and version 0");

  amscanStdout("scan --db " + database() + " " + file("textmanifest.apk"), &errors);
  EXPECT_EQ(errors, "amscan: " + file("textmanifest.apk") +
                        ": warning: AndroidManifest.xml cannot be read: it is not binary XML; "
                        "scanned with an empty package name and version 0\n");
}

// Dumps the database, creates a second one from the dump and compares the files. Equal bytes need
// two things at once: the dump leaves nothing out, and writing the same records twice gives the
// same file, with nothing in it that depends on time or chance.
TEST_F(AmscanTool, JsonDumpRecreatesTheSameBytes) {
  const CommandResult dump = amscanStdout("db dump --json " + database());
  ASSERT_EQ(dump.exitCode, 0);
  fixtures::writeBytes(file("dump.json"), fixtures::bytesOf(dump.output));
  ASSERT_EQ(amscan("db create " + file("copy.amf") + " " + file("dump.json")).exitCode, 0);
  EXPECT_EQ(fixtures::readBytes(file("copy.amf")), fixtures::readBytes(database()));

  // The text form is for reading only, so it is checked by a few lines that must occur in it.
  // Indented lines belong to the record above them.
  const CommandResult text = amscanStdout("db dump " + database());
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.output.find("record 1001: category 3 (ranked first), priority 5"),
            std::string::npos);
  EXPECT_NE(text.output.find("  name \"Android.Trojan.AdPayload.A\"\n"), std::string::npos);
  EXPECT_NE(text.output.find("  ClassPrefix: com.adnet.payload.\n"), std::string::npos);
  EXPECT_NE(text.output.find(std::string("  CertMd5: ") + kFlashlightCert + "\n"),
            std::string::npos);
  EXPECT_NE(text.output.find("  ApkVersion: 1-9\n"), std::string::npos);

  // Runs the earlier create command once more. copy.amf exists by now, so this check has to come
  // after the round trip; the refusal keeps a create from writing over a database.
  EXPECT_EQ(amscan("db create " + file("copy.amf") + " " + file("dump.json")).output,
            "amscan: " + file("copy.amf") +
                " exists already; use `amscan db update` to change "
                "it\n");
}

TEST_F(AmscanTool, UpdateDeletesAndRefusesUnknownKinds) {
  // A database of its own, made from the demo rules, since this test deletes from it and the
  // shared one is still needed by other tests.
  ASSERT_EQ(
      amscan("db create " + file("upd.amf") + " " + AMSCAN_SOURCE_ROOT + "/samples/demo-rules.json")
          .exitCode,
      0);
  fixtures::writeBytes(file("delete.json"),
                       fixtures::bytesOf(R"({"dataVersion": 20261223, "records": [
                           {"action": "delete", "id": 1001}]})"));
  // Deleting one of 3 records leaves 2, and the database takes the data version of the update
  // file.
  const CommandResult update = amscan("db update " + file("upd.amf") + " " + file("delete.json"));
  ASSERT_EQ(update.exitCode, 0) << update.output;
  EXPECT_EQ(update.output,
            file("upd.amf") + ": deleted 1 (id 1001); 2 records, data version 20261223\n");
  // The flashlight package was detected through record 1001 alone, so after the delete the same
  // scan ends with 0.
  EXPECT_EQ(amscanStdout("scan --db " + file("upd.amf") + " " + package("flashlight.apk")).exitCode,
            0);

  // The first record is correct and the second has a misspelt kind. The update must take neither:
  // a rule file is applied as a whole or not at all.
  fixtures::writeBytes(file("bad.json"), fixtures::bytesOf(R"({"records": [
      {"id": 5, "features": [{"kind": "PackageName", "text": "a"}]},
      {"id": 6, "features": [{"kind": "ClassPrefx", "text": "a."}]}]})"));
  // Taken after the delete above, so the comparison at the end covers only the refused update.
  const Bytes before = fixtures::readBytes(file("upd.amf"));
  const CommandResult bad = amscan("db update " + file("upd.amf") + " " + file("bad.json"));
  EXPECT_EQ(bad.exitCode, 2);
  // The error and the warning of the file, in one run.
  EXPECT_EQ(bad.output, "amscan: " + file("bad.json") +
                            ": error: record 2 (id 6), feature 1: unknown kind \"ClassPrefx\"; did "
                            "you mean \"ClassPrefix\"? [unknown-kind]\namscan: " +
                            file("bad.json") +
                            ": warning: rule file: no \"dataVersion\": the database gets data "
                            "version 0; write \"dataVersion\" with a number above the database's, "
                            "such as the day's date (20261222) [no-data-version]\n");
  // Shows that record 5, which had no mistake, was not added either.
  EXPECT_EQ(fixtures::readBytes(file("upd.amf")), before);
}

// An update is refused whole when it passes a limit or another process holds the lock past the
// wait; the message says which, and the database stays as it was.
TEST_F(AmscanTool, UpdateNamesTheLimitOrTheLockThatStoppedIt) {
  const std::string db = file("limits.amf");
  ASSERT_EQ(
      amscan("db create " + db + " " + AMSCAN_SOURCE_ROOT + "/samples/demo-rules.json").exitCode,
      0);
  const Bytes before = fixtures::readBytes(db);
  std::string pieces;
  // Makes 100001 pieces with text in them, just above the limit of 100000 that the message names.
  for (int i = 0; i < 100001; ++i) pieces += "a|";
  fixtures::writeBytes(file("pieces.json"),
                       fixtures::bytesOf(R"({"dataVersion": 20261222, "records": [{"id": 5, )"
                                         R"("features": [{"kind": )"
                                         R"("PackageName", "text": ")" +
                                         pieces + R"("}]}]})"));
  // Refused for what the rule file holds, so this case comes before the lock is taken; the lock
  // case below uses rules that are known to load.
  const CommandResult refused = amscan("db update " + db + " " + file("pieces.json"));
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.output, "amscan: " + file("pieces.json") +
                                ": error: record 1 (id 5), feature 1: a feature text above the "
                                "limit of 100000 pieces (read up to there) [limit-passed]\n");

  // The lock is on a file beside the database, which db create has left there: without O_CREAT
  // this open succeeds only if it exists. O_CLOEXEC matters because a flock lock belongs to the
  // open file and would be shared with any program started with a copy of the descriptor.
  const int holder = ::open((db + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A shared lock is enough to stop the update, since a writer needs an exclusive one and that
  // waits for every shared holder.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  const std::string rules = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json";
  // The option is in seconds and the message in milliseconds, so 0.2 shows up as 200 ms. The short
  // wait also keeps the test quick.
  const CommandResult held = amscan("db update --lock-wait 0.2 " + db + " " + rules);
  ::close(holder);
  EXPECT_EQ(held.exitCode, 2);
  EXPECT_EQ(held.output, "amscan: cannot write " + db + ": " + db +
                             ".lock: held by another process for more than 200 ms\n");
  // `before` dates from the creation, so this one comparison covers both the refusal for the limit
  // and the one for the lock.
  EXPECT_EQ(fixtures::readBytes(db), before);
}

TEST_F(AmscanTool, PassphraseFileIsUsedAndNeverPrinted) {
  // The first line only; a file others may read is used with a warning.
  fixtures::writeBytes(file("phrase"), fixtures::bytesOf(std::string(kPhrase) + "\nsecond line\n"));
  // Set explicitly, because the mode a new file gets depends on the umask of whoever runs the
  // tests.
  ASSERT_EQ(::chmod(file("phrase").c_str(), 0644), 0);
  const CommandResult warned =
      amscan("--passphrase-file " + file("phrase") + " db info " + database());
  EXPECT_NE(warned.output.find("amscan: warning: the pass phrase file " + file("phrase") +
                               " may be read by other users (chmod 600 it)\n"),
            std::string::npos)
      << warned.output;
  // The warning names the path of the phrase file; the phrase itself must not appear.
  EXPECT_EQ(warned.output.find(kPhrase), std::string::npos);
  // From here on the file is private, so the runs below give no warning that would mix with the
  // output they check.
  ASSERT_EQ(::chmod(file("phrase").c_str(), 0600), 0);
  const std::string withPhrase = "--passphrase-file " + file("phrase") + " ";
  const std::string db = file("secret.amf");
  const std::string rules = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json";
  // The second line of the phrase file plays no part in the key.
  // GlobalOptionsAreAcceptedAfterTheCommand creates its database from a file that has no such
  // line.
  const CommandResult created = amscan(withPhrase + "db create " + db + " " + rules);
  ASSERT_EQ(created.exitCode, 0) << created.output;

  const CommandResult info = amscan(withPhrase + "db info " + db);
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.output.find("records: 3\n"), std::string::npos);

  // With the default phrase the body does not decipher; an update must not replace it.
  const CommandResult wrong = amscanStdout("db info " + db);
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_NE(wrong.output.find("body: does not decipher and decode"), std::string::npos);
  const Bytes before = fixtures::readBytes(db);
  // The dangerous case is an update that takes an undecipherable body for a damaged one and starts
  // afresh, which would lose the records. The checks below want the bytes unchanged and nothing
  // set aside under the .damaged name.
  const CommandResult update = amscan("db update " + db + " " + rules);
  EXPECT_EQ(update.exitCode, 2);
  EXPECT_EQ(update.output,
            "amscan: " + db + " does not decipher: wrong pass phrase or damaged file\n");
  EXPECT_EQ(fixtures::readBytes(db), before);
  EXPECT_TRUE(fixtures::readBytes(db + ".damaged").empty());

  const CommandResult scan =
      amscan(withPhrase + "scan --json --db " + db + " " + package("flashlight.apk"));
  EXPECT_EQ(scan.exitCode, 1);
  // Goes over every result since the database was created, the two failures included, as an error
  // message is a likely place for a phrase to slip out.
  for (const CommandResult* r : {&created, &info, &wrong, &update, &scan}) {
    EXPECT_EQ(r->output.find(kPhrase), std::string::npos);
  }
}

// What was read, per package: a v2-only signature (signed by Debian's apksigner) is found in the
// signing block, and an entry with an unknown compression method is read as stored and named.
TEST_F(AmscanTool, AnalysisNamesSignatureSourceAndEntriesReadAsStored) {
  // The PEM file holds both the private key and the certificate, as both openssl commands read it.
  // apksigner takes the key as PKCS#8 in DER form and the certificate in DER form, hence the two
  // conversions. The test needs openssl and apksigner under /usr/bin.
  const std::string signer = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-signer.pem";
  const std::string key = file("signer.pk8");
  ASSERT_EQ(fixtures::runCommand("/usr/bin/openssl pkcs8 -topk8 -nocrypt -outform DER -in " +
                                 signer + " -out " + key)
                .exitCode,
            0);
  const std::string cert = file("signer.der");
  ASSERT_EQ(
      fixtures::runCommand("/usr/bin/openssl x509 -outform DER -in " + signer + " -out " + cert)
          .exitCode,
      0);
  const std::string v2 = file("v2only.apk");
  // Only scheme v2 is switched on, so the certificate can come from nowhere but the signing block.
  const CommandResult signedV2 = fixtures::runCommand(
      "/usr/bin/apksigner sign --v1-signing-enabled false --v2-signing-enabled true "
      "--v3-signing-enabled false --key " +
      key + " --cert " + cert + " --out " + v2 + " " + package("flashlight.apk"));
  ASSERT_EQ(signedV2.exitCode, 0) << signedV2.output;

  const Bytes dex = fixtures::DexBuilder().addClass("Lcom/adnet/payload/Y;").build();
  fixtures::ZipItem odd;
  odd.name = "classes.dex";
  odd.data = dex;
  // A method number that no reader knows, over data that was added as it is. Taking the entry as
  // stored therefore gives the intact DEX image, which is why `read` is true below.
  odd.method = 0x1234;
  ASSERT_TRUE(fixtures::ZipBuilder().add(odd).writeFile(file("oddmethod.apk")));

  const CommandResult run =
      amscanStdout("scan --json --db " + database() + " " + v2 + " " + file("oddmethod.apk"));
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  const nlohmann::json odds = nlohmann::json::parse(lines[0]);
  ASSERT_EQ(odds["analysis"]["readAsStored"].size(), 1u);
  EXPECT_EQ(odds["analysis"]["readAsStored"][0]["code"], "read-as-stored");
  EXPECT_EQ(odds["analysis"]["readAsStored"][0]["entry"], "classes.dex");
  EXPECT_EQ(odds["analysis"]["dexImages"][0]["read"], true);
  // The package was built without any signature, which is reported as the source "none" and is no
  // error.
  EXPECT_EQ(odds["analysis"]["signatureSource"], "none");
  const nlohmann::json signedPackage = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(signedPackage["analysis"]["signatureSource"], "v2");
  // The digest is the same one that the v1 signature of the demo package gives, so a rule on the
  // certificate matches whichever scheme it was read from.
  EXPECT_EQ(signedPackage["request"]["certMd5"], kFlashlightCert);
  EXPECT_EQ(signedPackage["verdict"]["recordId"], 1001);
  EXPECT_EQ(run.exitCode, 1);
}

// Gives two lower-case digits per byte, the form used in the {"hex": ...} objects: 'x' followed by
// 0xff becomes "78ff".
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // The cast comes first because char may be signed. Without it 0xff would be -1, the shift
    // would keep it negative, and the index would fall before the table.
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return hex;
}

// A file name, a --package value and a record text that are not UTF-8 used to abort the JSON
// scan (and the summary with it), and a dump of such a database was refused. The JSON stays valid
// UTF-8 with {"hex": ...} in their place, the text line stays one line, and the dump recreates
// the database byte for byte.
TEST_F(AmscanTool, NonUtf8NamesAndTextsKeepTheOutputValidAndLossless) {
  const std::string dir = file("odd");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Combines two problems in one name: 0xff, which occurs in no valid UTF-8 text, and a newline,
  // which would break a result into two lines.
  const std::string name = dir + "/caf\xff\nline.apk";
  ASSERT_TRUE(fixtures::writeBytes(name, fixtures::readBytes(package("flashlight.apk"))));
  const std::string db = file("odd.amf");
  // Written into the rules as hex although it is plain ASCII, so the test also shows that the hex
  // form is accepted for a text that does not need it and still matches the package name.
  const std::string phrase = "com.vaultkit.demo.flashlight";
  // Each text puts a bad byte in a different place: ff41 starts with one, 41fe ends with one, and
  // c0af is an overlong form that UTF-8 forbids. text6 has a tab, which is valid in JSON but must
  // be escaped on the text line.
  fixtures::writeBytes(
      file("odd.json"),
      fixtures::bytesOf(
          R"({"dataVersion": 4, "records": [{"id": 7, "category": 3, "text5": {"hex": "ff41"},)"
          R"( "text6": "tab\there", "features": [{"kind": "PackageName", "text": {"hex": ")" +
          hexOf(phrase) +
          R"("}}]}, {"id": 8, "text5": {"hex": "41fe"}, "features": [{"kind": )"
          R"("ClassPrefix", "text": {"hex": "c0af"}}]}]})"));
  const CommandResult created = amscan("db create " + db + " " + file("odd.json"));
  ASSERT_EQ(created.exitCode, 0) << created.output;

  // Names the directory and not the package, so the odd file name reaches the tool through the
  // walk and does not have to pass through the shell line.
  const CommandResult json = amscanStdout("scan --json --db " + db + " " + dir);
  std::vector<std::string> lines = linesOf(json.output);
  ASSERT_EQ(lines.size(), 2u) << json.output;
  const nlohmann::json outcome = nlohmann::json::parse(lines[0]);  // throws on bad UTF-8
  // The doubled braces make an object with one key, {"hex": "..."}, and not a list of two strings.
  EXPECT_EQ(outcome["path"], nlohmann::json({{"hex", hexOf(name)}}));
  EXPECT_EQ(outcome["request"]["apkPath"], nlohmann::json({{"hex", hexOf(name)}}));
  EXPECT_EQ(outcome["verdict"]["name"], nlohmann::json({{"hex", "ff41"}}));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["summary"]["packages"], 1);

  // Two lines, a result and the summary, show that the newline in the name was escaped. Each
  // unprintable byte becomes \x and two digits, so ff41 reads \xffA, the newline \x0a and the tab
  // \x09.
  const CommandResult text = amscanStdout("scan --db " + db + " " + dir);
  lines = linesOf(text.output);
  ASSERT_EQ(lines.size(), 2u) << text.output;
  EXPECT_EQ(lines[0],
            dir +
                "/caf\\xff\\x0aline.apk: DETECTED \\xffA | record 7 | category 3 (ranked first) | "
                "tab\\x09here");

  // printf turns the octal escape \377 into the byte 0xff, so the tool receives 78 ff as the
  // package name. The name from the command line takes the same hex form as one read from a file.
  const CommandResult named = amscanStdout(
      "scan --json --db " + db + " --package \"$(printf 'x\\377')\" " + package("notes.apk"));
  lines = linesOf(named.output);
  ASSERT_EQ(lines.size(), 2u) << named.output;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["request"]["packageName"],
            nlohmann::json({{"hex", "78ff"}}));

  const CommandResult dump = amscanStdout("db dump --json " + db);
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  // accept() parses without throwing, so it reports a bad dump as a failed check; it also refuses
  // strings that are not valid UTF-8.
  EXPECT_TRUE(nlohmann::json::accept(dump.output));
  fixtures::writeBytes(file("odd-dump.json"), fixtures::bytesOf(dump.output));
  ASSERT_EQ(amscan("db create " + file("odd-copy.amf") + " " + file("odd-dump.json")).exitCode, 0);
  // The hex objects of the dump are read back as the original bytes, which makes this round trip
  // as exact as the one with plain texts.
  EXPECT_EQ(fixtures::readBytes(file("odd-copy.amf")), fixtures::readBytes(db));
}

// Output that cannot be written is an error with one line, not a silent success; a reader that
// closes the pipe early ends the tool quietly.
TEST_F(AmscanTool, FailedWritesExitTwoAndClosedPipesEndQuietly) {
  // The three commands cover both forms of the dump and the scan, each of which writes to standard
  // output.
  for (const std::string& args : {"db dump --json " + database(), "db dump " + database(),
                                  "scan --json --db " + database() + " " + packages()}) {
    SCOPED_TRACE(args);
    // Each write to /dev/full fails with "no space left". The redirection stands inside the braces
    // and takes only standard output, so the error line still reaches `full.output`. The scan has
    // detections, which would give 1, but the failed write makes it 2.
    const CommandResult full =
        fixtures::runCommand("{ " + std::string(AMSCAN_TOOL) + " " + args + " >/dev/full; }");
    EXPECT_EQ(full.exitCode, 2);
    EXPECT_EQ(full.output, "amscan: cannot write to standard output: No space left on device\n");
  }
  const std::string many = file("piped");
  ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
  // Hard links take no room and no time to copy, but need the demo package on the same file system
  // as the test directory. With 400 results the tool still has many lines to write when head
  // leaves after the first.
  for (int i = 0; i < 400; ++i) {
    const std::string link = many + "/p" + std::to_string(i) + ".apk";
    ASSERT_EQ(::link(package("notes.apk").c_str(), link.c_str()), 0);
  }
  // bash is called for PIPESTATUS, since the status of a pipeline is otherwise that of head. The
  // single quotes keep the outer shell from expanding ${PIPESTATUS[0]} too early. The tool's error
  // text goes to a file, because it must turn out empty.
  const CommandResult piped = fixtures::runCommand(
      "bash -c '" + std::string(AMSCAN_TOOL) + " scan --json --jobs 1 --db " + database() + " " +
      many + " 2>" + file("pipe-errors") + " | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}'");
  // The closed pipe still counts as a failed write for the status; it only goes without a message.
  EXPECT_EQ(piped.output, "2\n");
  EXPECT_EQ(fixtures::readFile(file("pipe-errors")), "");
}

// Ctrl-C (or a TERM from a service manager) in the middle of a long scan: the packages in hand
// are finished, the summary says the scan was interrupted and what was left, and the exit status
// is the shell's for that signal.
TEST_F(AmscanTool, InterruptedScanPrintsAPartialSummary) {
  const std::string many = file("interrupted");
  ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
  // The scan must still have packages left when the signal arrives; with two workers and 3000
  // packages it does, and the sum at the end of the loop relies on this number.
  constexpr int kPackages = 3000;
  for (int i = 0; i < kPackages; ++i) {
    const std::string link = many + "/p" + std::to_string(i) + ".apk";
    ASSERT_EQ(::link(package("notes.apk").c_str(), link.c_str()), 0);
  }
  // Both signals scan the same directory, and each writes to a file of its own, named by the
  // signal number, so that the first run's output cannot pass for the second's.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = file("interrupted-" + std::to_string(signal) + ".txt");
    // Forks and execs without a shell between, so the pid is the tool's own and the signal and the
    // status are not handled by another process first.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Standard output goes to a file, which the parent can look at while the scan runs. The
      // child leaves with _exit so that it does not run the exit handlers or flush the buffers it
      // inherited from the test program. 127 is the shell's status for a command that could not be
      // run and matches no expected value here.
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execl(AMSCAN_TOOL, AMSCAN_TOOL, "scan", "--json", "--jobs", "2", "--db", database().c_str(),
              many.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Once results come out the scan is under way.
    while (fixtures::readFile(out).empty()) ::usleep(1000);
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The tool has to catch the signal, finish and exit by itself. Being killed by the signal
    // would also look like 130 in a shell, but WIFEXITED would be false.
    ASSERT_TRUE(WIFEXITED(status));
    // That is 130 for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const std::vector<std::string> lines = linesOf(fixtures::readFile(out));
    ASSERT_GE(lines.size(), 2u);
    const nlohmann::json summary = nlohmann::json::parse(lines.back())["summary"];
    EXPECT_EQ(summary["interrupted"], true);
    EXPECT_EQ(summary["signal"], signal == SIGINT ? "SIGINT" : "SIGTERM");
    // The last line is the summary and each line before it is one package, so the count in the
    // summary must equal the lines really printed.
    EXPECT_EQ(summary["packages"], lines.size() - 1);
    EXPECT_GT(summary["packagesNotScanned"], 0);
    // Scanned and not scanned add up to 3000: a package in hand when the signal came is counted
    // once and none is lost.
    EXPECT_EQ(summary["packages"].get<int>() + summary["packagesNotScanned"].get<int>(), kPackages);
  }
}

// A FIFO without a writer, named or listed, and a device node are refused at once: the tool
// ends with their errors instead of waiting in an open or a read for good.
TEST_F(AmscanTool, ScanRefusesWhatCouldBlockAtOnce) {
  const std::string fifo = file("waiting.apk");
  // Opening a FIFO for reading normally waits until a writer comes, and none does here. A tool
  // that opened it in the plain way would hang before it could look at the type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string listed = file("listed.fifo");
  ASSERT_EQ(::mkfifo(listed.c_str(), 0600), 0);
  const std::string list = file("fifo-list.txt");
  // The second FIFO comes in through --files-from, so both ways to name a file are covered.
  ASSERT_TRUE(fixtures::writeFile(list, listed + "\n"));
  // The time-out only keeps a regression from hanging the suite.
  const CommandResult run = fixtures::runCommand(
      std::string("timeout 20 ") + AMSCAN_TOOL + " scan --no-summary --db " + database() +
      " --files-from " + list + " " + fifo + " /dev/null /dev/zero " + package("notes.apk"));
  // timeout gives 124 when it has to end the command, so a 2 means that the tool ended by itself.
  EXPECT_EQ(run.exitCode, 2);
  // notes.apk stands among the refused files and is still scanned. The lines are in path order, so
  // the /dev nodes come first and waiting.apk last.
  EXPECT_EQ(run.output,
            "/dev/null: ERROR not a regular file\n"
            "/dev/zero: ERROR not a regular file\n" +
                listed + ": ERROR not a regular file\n" + package("notes.apk") + ": clean\n" +
                fifo + ": ERROR not a regular file\n");
}

// A file of a walk swapped after the walk for a FIFO, a link out of the tree or another file is
// refused with the reason. With one worker the standard input ("-", first in path order) is read
// before the walked file: once it has taken more than a pipe holds, the walk is over, and the
// swap comes before the end of the input lets the scan go on.
TEST_F(AmscanTool, WalkedFileSwappedAfterTheWalkIsRefused) {
  // Each swap replaces the directory entry. In the last case the copy is made under q.apk and then
  // moved over p.apk, which gives the path a new inode; copying straight onto p.apk would keep the
  // inode, and the file would still be the one the walk saw.
  struct Case {
    const char* name;
    std::string swap;  // run in the tree, where the walk saw p.apk
    std::string error;
  } cases[] = {
      {"fifo", "rm p.apk && mkfifo p.apk", "not a regular file"},
      {"link", "rm p.apk && ln -s " + package("flashlight.apk") + " p.apk",
       "a symbolic link since the directory walk"},
      {"other-file", "cp " + package("flashlight.apk") + " q.apk && mv q.apk p.apk",
       "replaced by another file since the directory walk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = file(std::string("swapped-") + c.name);
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    // The walk has to see an ordinary clean package under this name, so every error reported for
    // p.apk comes from the swap.
    ASSERT_TRUE(fixtures::writeBytes(tree + "/p.apk", fixtures::readBytes(package("notes.apk"))));
    // head writes 300000 bytes into a pipe of 64 KiB, so it can finish only after the tool has
    // read more than 230000 of them, and by then the walk is done. The swap follows, and only the
    // end of the group closes the pipe. The single worker therefore gets to p.apk after the swap.
    const CommandResult run = fixtures::runCommand(
        "{ head -c 300000 /dev/zero; cd " + tree + " && " + c.swap + "; } | timeout 20 " +
        AMSCAN_TOOL + " scan --no-summary --jobs 1 --db " + database() + " - " + tree +
        " 2>/dev/null");
    EXPECT_EQ(run.exitCode, 2);
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    // The zeros on standard input are no package and give an error of their own. Status 2 is thus
    // expected even without the swap, and the second line is the one that decides.
    EXPECT_EQ(lines[0].rfind("-: ERROR", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], tree + "/p.apk: ERROR " + c.error);
  }
}

// The first SIGINT ends a scan whose worker waits in a read of a pipe that never ends: the
// package is not scanned, the summary says so, and the status is the signal's. The signal comes
// 5 s in, so that even a loaded machine has the tool scanning by then.
TEST_F(AmscanTool, StopSignalEndsAScanBlockedInARead) {
  const std::string out = file("blocked.txt");
  int ends[2];
  // The parent keeps the write end open until the tool has ended and writes nothing to it, so the
  // tool's read of standard input gets neither data nor an end.
  ASSERT_EQ(::pipe(ends), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Puts the output file at descriptor 1 and the read end of the pipe at descriptor 0, which the
    // package name "-" reads.
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(ends[0], 0) < 0) ::_exit(127);
    ::close(ends[1]);
    ::signal(SIGINT, SIG_DFL);
    // --foreground: one SIGINT, to the tool only. Without it timeout also signals its own process
    // group, and a second SIGINT that comes after the first was handled ends the tool at once, as
    // it should, with no summary.
    ::execlp("timeout", "timeout", "--foreground", "--preserve-status", "-s", "INT", "5",
             AMSCAN_TOOL, "scan", "--json", "--db", database().c_str(), "-",
             package("notes.apk").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(ends[1]);
  ASSERT_TRUE(WIFEXITED(status));
  // --preserve-status makes timeout pass on the tool's own status, 130, instead of its usual 124.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  // The signal comes after 5 s, which leaves the tool up to 5 s to end.
  EXPECT_LT(seconds, 10.0);
  const std::vector<std::string> lines = linesOf(fixtures::readFile(out));
  // No package has a result, so the summary is the only line, and both inputs, the blocked one and
  // notes.apk, count as not scanned.
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json summary = nlohmann::json::parse(lines[0])["summary"];
  EXPECT_EQ(summary["interrupted"], true);
  EXPECT_EQ(summary["signal"], "SIGINT");
  EXPECT_EQ(summary["packages"], 0);
  EXPECT_EQ(summary["packagesNotScanned"], 2);
}

// A reader that stops reading (but keeps the pipe open) leaves a worker blocked in a write that
// holds the output: the summary cannot come out, and the first SIGINT still ends the tool with
// the signal's status.
TEST_F(AmscanTool, StopSignalEndsAScanWhoseOutputIsBlocked) {
  const std::string many = file("blocked-output");
  ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
  // The results of 3000 packages are far more than a pipe holds, so the tool is sure to block
  // before the scan is complete.
  for (int i = 0; i < 3000; ++i) {
    const std::string link = many + "/p" + std::to_string(i) + ".apk";
    ASSERT_EQ(::link(package("notes.apk").c_str(), link.c_str()), 0);
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only standard output is the pipe. The parent holds the read end but does not read from it,
    // so the pipe fills up and stays open.
    if (::dup2(ends[1], 1) < 0) ::_exit(127);
    ::close(ends[0]);
    ::signal(SIGINT, SIG_DFL);
    ::execl(AMSCAN_TOOL, AMSCAN_TOOL, "scan", "--json", "--db", database().c_str(), many.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  // The pipe holds 64 KiB, less when the lines share its pages unevenly (a line that does not
  // fit in the last page takes a new one); once more than half of that waits in it and stops
  // growing, the tool is blocked in a write.
  int status = 0;
  // `still` counts polls in a row with the same amount in the pipe and goes back to 0 on a change.
  // The loop ends when more than 32768 bytes wait and 200 polls of 1 ms saw no growth. Starting
  // `last` at -1 keeps the first poll from counting as unchanged, and the size condition keeps a
  // slow start from passing for a blocked write.
  for (int waiting = 0, last = -1, still = 0; waiting <= 32768 || still < 200;) {
    ::usleep(1000);
    // With WNOHANG, 0 means that the child still runs. Without this check the loop would go on for
    // good if the tool ended early.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the scan ended before filling the pipe";
    // FIONREAD gives the number of unread bytes without taking any out; reading them would make
    // room and let the tool go on.
    ASSERT_EQ(::ioctl(ends[0], FIONREAD, &waiting), 0);
    still = waiting == last ? still + 1 : 0;
    last = waiting;
  }
  // The clock starts at the signal, so the time it took to fill the pipe does not count.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ::close(ends[0]);
  // No summary is looked for, since the pipe is still full; the status is all the tool can report
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_LT(seconds, 8.0);
}

// A sparse file of nearly 4 GiB that starts like a zip and has no end record is refused from
// the search of its tail, not after reading all of it.
TEST_F(AmscanTool, HugeFileWithoutEndRecordIsRefused) {
  const std::string huge = file("huge.apk");
  ASSERT_TRUE(fixtures::writeFile(huge, std::string("PK\x03\x04", 4)));
  // Extends the file to 4294967295 bytes, one less than 4 GiB, without writing them: the gap takes
  // no disk space and reads as zeros. The braces refuse to compile where off_t is too narrow for
  // the value.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{UINT32_MAX}), 0);
  const CommandResult run = amscan("scan --no-summary --db " + database() + " " + huge + " 2>&1");
  EXPECT_EQ(run.exitCode, 2);
  // The file starts with the signature of a zip entry, so it is called a truncated archive and not
  // "not a zip archive", the answer for a file without that start.
  EXPECT_EQ(run.output, huge + ": ERROR not an APK: truncated archive: no end record\n");
  ASSERT_EQ(::unlink(huge.c_str()), 0);
}

// Another process cutting a package short while the tool reads it killed the tool with SIGBUS
// (the whole file was mapped). Whatever read the cut comes before, the tool ends with a result
// and a status; when it comes between opening and extraction, the analysis names the shrunken
// package as a read error.
TEST_F(AmscanTool, PackageCutShortWhileScannedIsAReadErrorNotASignal) {
  const std::string dir = file("cut");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The tool's own AddressSanitizer runtime need not come first in a build under it.
  const std::string preload =
      std::string("env ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" LD_PRELOAD=") +
      AMSCAN_TRUNCATING_READS + " ";
  // Counts the runs in which the cut was reported as a read problem, for the check behind the
  // loop.
  int readErrors = 0;
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    // The name carries k, and nothing else on the command line differs between the runs. Each run
    // gets a fresh full copy, since the one before was cut.
    const std::string cut = dir + "/flashlight.cut-after-" + std::to_string(k) + "-reads.apk";
    ASSERT_TRUE(fixtures::writeBytes(cut, fixtures::readBytes(package("flashlight.apk"))));
    const CommandResult run =
        fixtures::runCommand("{ " + preload + AMSCAN_TOOL + " scan --json --db " + database() +
                             " " + cut + " 2>/dev/null; }");
    // A program killed by a signal shows up in a shell as 128 plus the number, so 0 to 2 rules out
    // a crash wherever the cut falls.
    ASSERT_TRUE(run.exitCode >= 0 && run.exitCode <= 2) << run.exitCode << run.output;
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    const nlohmann::json outcome = nlohmann::json::parse(lines[0]);
    // Only some of the cuts end here. An early one can keep the package from opening, and a late
    // one can come after everything was read; both are valid results. The contains() test goes
    // first because operator[] on a const object needs the key.
    if (outcome.contains("analysis") && outcome["analysis"]["readProblem"].is_object()) {
      EXPECT_EQ(outcome["analysis"]["readProblem"]["code"], "package-shrank");
      EXPECT_EQ(outcome["analysis"]["complete"], false);
      ++readErrors;
    }
  }
  // Without this the test would also pass if no cut ever fell between opening and extraction, and
  // the checks inside the if would never run.
  EXPECT_GT(readErrors, 0);
}

TEST_F(AmscanTool, HelpExplainsEveryCommand) {
  for (const char* args : {"--help", "scan --help", "db --help", "db info --help", "db dump --help",
                           "db create --help", "db update --help"}) {
    SCOPED_TRACE(args);
    const CommandResult run = amscan(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("Usage:"), std::string::npos) << run.output;
  }
  EXPECT_NE(amscan("scan --help").output.find("--fail-incomplete"), std::string::npos);
  // No command at all is an error with one line, not a request for the help text.
  const CommandResult none = amscan("");
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(linesOf(none.output).size(), 1u) << none.output;
}

// ---- The conventions of scanner tools: version, help, commands, output filters, inputs. ----

TEST_F(AmscanTool, VersionHelpAndUnknownCommandsSayWhatTheyAre) {
  const CommandResult version = amscan("--version");
  EXPECT_EQ(version.exitCode, 0);
  // Parts of the version text that other people's reports depend on. "amscan 1." leaves the minor
  // version open, while the DEX versions and the database format have to be changed here together
  // with the tool.
  for (const char* part : {"amscan 1.", "inflater: libdeflate ", "DEX versions read: 035, 037",
                           "database format: AMF version 3"}) {
    EXPECT_NE(version.output.find(part), std::string::npos) << part << "\n" << version.output;
  }
  const CommandResult help = amscan("--help");
  // The help must state how the statuses rank: an error (2) beside a detection (1) gives 2.
  EXPECT_NE(help.output.find("2 wins over 1"), std::string::npos) << help.output;
  // "help scan" and "scan --help" are two ways to the same text, and "help db update" shows that
  // the first also works for a command below another.
  const CommandResult scanHelp = amscan("help scan");
  EXPECT_EQ(scanHelp.exitCode, 0);
  EXPECT_NE(scanHelp.output.find("--files-from"), std::string::npos);
  const CommandResult updateHelp = amscan("help db update");
  EXPECT_EQ(updateHelp.exitCode, 0);
  EXPECT_EQ(updateHelp.output.find("replace action"), std::string::npos);
  EXPECT_NE(updateHelp.output.find("\"delete\" removes"), std::string::npos) << updateHelp.output;

  struct Case {
    const char* args;
    const char* line;
  };
  // A suggestion appears only when a command is close: "sacn" gets "scan", while "nope" and "db
  // replace" get the list alone. The lines are compared whole, so a new command has to be added to
  // these lists.
  for (const Case& c : {
           Case{"sacn x",
                "amscan: unknown command \"sacn\"; did you mean \"scan\"? (commands: scan, db, "
                "key, packets, rules, features, serve, help; see amscan --help)"},
           Case{"db replace a b",
                "amscan: unknown command \"db replace\" (commands of db: info, "
                "dump, create, update, sign, verify; see amscan --help)"},
           Case{"help nope",
                "amscan: help: unknown command \"nope\" (commands: scan, db, key, "
                "packets, rules, features, serve, help)"},
           Case{"",
                "amscan: a command is required (commands: scan, db, key, packets, rules, "
                "features, serve, help; see amscan --help)"},
       }) {
    SCOPED_TRACE(c.args);
    const CommandResult run = amscan(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, std::string(c.line) + "\n");
  }
}

TEST_F(AmscanTool, GlobalOptionsAreAcceptedAfterTheCommand) {
  fixtures::writeBytes(file("phrase2"), fixtures::bytesOf(std::string(kPhrase) + "\n"));
  const std::string db = file("after.amf");
  const std::string rules = std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json";
  ASSERT_EQ(
      amscan("db create --passphrase-file " + file("phrase2") + " " + db + " " + rules).exitCode,
      0);
  const CommandResult scan = amscanStdout("scan --db " + db + " --passphrase-file " +
                                          file("phrase2") + " " + package("flashlight.apk"));
  EXPECT_EQ(scan.exitCode, 1) << scan.output;
  // Proves that the option was used at the create above. Had it been ignored there, the database
  // would open with the default phrase.
  EXPECT_EQ(amscan("db info " + db).exitCode, 2);  // the default phrase does not open it
}

TEST_F(AmscanTool, OutputFiltersKeepDetectionsAndErrors) {
  fixtures::writeBytes(file("filters/empty.apk"), {});
  fixtures::runCommand("mkdir -p " + file("filters"));
  fixtures::writeBytes(file("filters/empty.apk"), {});
  const std::string db = " --db " + database() + " ";
  struct Case {
    const char* flags;
    // The number of lines must match exactly, while each line is compared by its start only.
    std::vector<std::string> lines;  // the summary, when printed, is checked by its start
    int exitCode;
  };
  const std::string flashlight = package("flashlight.apk");
  const std::string error = file("filters/empty.apk") + ": ERROR not an APK: empty file";
  // The filters change what is printed and not the status: -q prints nothing for these two
  // packages and still ends with 1. The summary also counts the clean package that --detected-only
  // hides.
  const std::vector<Case> cases = {
      {"--detected-only",
       {flashlight + ": DETECTED", "2 packages scanned: 1 detected, 0 errors"},
       1},
      {"--detected-only --no-summary", {flashlight + ": DETECTED"}, 1},
      {"-q", {}, 1},
      {"--quiet", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const CommandResult run =
        amscanStdout(std::string("scan ") + c.flags + db + flashlight + " " + package("notes.apk"));
    EXPECT_EQ(run.exitCode, c.exitCode);
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), c.lines.size()) << run.output;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u);
  }
  // -q prints the errors and nothing else; 2 wins over 1.
  std::string errors;
  // Errors of packages are results, so they go to standard output even with -q, and standard error
  // stays empty.
  const CommandResult quiet =
      amscanStdout("scan -q" + db + flashlight + " " + file("filters/empty.apk"), &errors);
  EXPECT_EQ(quiet.exitCode, 2);
  EXPECT_EQ(quiet.output, error + "\n");
  EXPECT_EQ(errors, "");
  const CommandResult one = amscanStdout("scan" + db + package("notes.apk"));
  // Checks the singular: one package is "1 package scanned".
  EXPECT_EQ(linesOf(one.output).back().rfind("1 package scanned: 0 detected, 0 errors, ", 0), 0u)
      << one.output;
}

TEST_F(AmscanTool, PathsComeFromListsAndPackagesFromStandardInput) {
  const std::string db = " --db " + database() + " ";
  const std::string list = file("list.txt");
  // The empty line between the two paths must be skipped and not taken as a path. The list names
  // notes.apk first, but the results come in path order.
  fixtures::writeFile(list, package("notes.apk") + "\n\n" + package("flashlight.apk") + "\n");
  const std::string nulList = file("list0.bin");
  // A list for -0, with a zero byte behind each path. std::string(1, '\0') is needed because the
  // literal "\0" would count as an empty string and add nothing.
  fixtures::writeFile(nulList, package("wallpaper.apk") + std::string(1, '\0') +
                                   package("notes.apk") + std::string(1, '\0'));
  struct Case {
    std::string command;
    std::vector<std::string> paths;
  };
  // The third row has one path on the command line and two in the list, and all three are scanned
  // together. Redirections such as "< list" work here because amscanStdout pastes the text into a
  // shell line.
  const std::vector<Case> cases = {
      {"scan --no-summary --files-from " + list + db,
       {package("flashlight.apk"), package("notes.apk")}},
      {"scan --no-summary --files-from - " + db + "< " + list,
       {package("flashlight.apk"), package("notes.apk")}},
      {"scan --no-summary -0 --files-from " + nulList + db + package("flashlight.apk"),
       {package("flashlight.apk"), package("notes.apk"), package("wallpaper.apk")}},
      {"scan --no-summary --json" + db + "- < " + package("flashlight.apk"), {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandResult run = amscanStdout(c.command);
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), c.paths.size()) << run.output;
    for (size_t i = 0; i < lines.size(); ++i) {
      // One test for both output modes: a text line starts with the path and ": ", a JSON line
      // holds it as the value of "path".
      EXPECT_EQ(lines[i].rfind(c.paths[i] + ": ", 0) == 0 ||
                    lines[i].find("\"path\":\"" + c.paths[i] + "\"") != std::string::npos,
                true)
          << lines[i];
    }
  }
  const nlohmann::json fromStdin = nlohmann::json::parse(
      linesOf(amscanStdout("scan --no-summary --json" + db + "- < " + package("flashlight.apk"))
                  .output)[0]);
  // The package read from standard input gives the same record and package name as the file does;
  // only its path is "-".
  EXPECT_EQ(fromStdin["verdict"]["recordId"], 1001);
  EXPECT_EQ(fromStdin["request"]["apkPath"], "-");
  EXPECT_EQ(fromStdin["request"]["packageName"], "com.vaultkit.demo.flashlight");

  // A pipe named by its /dev/fd path is read as the standard input is (as bash's <(...) gives
  // one); a FIFO in the file system is refused (ScanRefusesWhatCouldBlockAtOnce).
  const CommandResult piped =
      fixtures::runCommand("cat " + package("flashlight.apk") + " | " + AMSCAN_TOOL + " scan" + db +
                           "--no-summary /dev/stdin 2>&1");
  EXPECT_EQ(piped.output.rfind("/dev/stdin: DETECTED Android.Trojan.AdPayload.A", 0), 0u)
      << piped.output;

  // Both the list and the package would have to read the same stream, so the combination is
  // refused before anything is read.
  const CommandResult both = amscan("scan --files-from -" + db + "- < " + list);
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.output,
            "amscan: the standard input cannot be both the list of files and a package\n");
  const CommandResult none = amscan("scan" + db);
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.output,
            "amscan: nothing to scan: name packages or directories, or --files-from FILE\n");
}

TEST_F(AmscanTool, DirectoryWalksPickPackagesByNameCaseAndContent) {
  // The tree has something for each rule of the walk: a suffix in capitals, a package without a
  // suffix, packages one and two levels down, a text, a zip that is no package, and links to a
  // file and to a directory.
  const std::string tree = file("tree");
  fixtures::runCommand("mkdir -p " + tree + "/deep/deeper");
  fixtures::runCommand("cp " + package("notes.apk") + " " + tree + "/UPPER.APK");
  fixtures::runCommand("cp " + package("flashlight.apk") + " " + tree + "/no-suffix");
  fixtures::runCommand("cp " + package("notes.apk") + " " + tree + "/deep/d1.apk");
  fixtures::runCommand("cp " + package("notes.apk") + " " + tree + "/deep/deeper/d2.apk");
  fixtures::writeFile(tree + "/readme.txt", "not a package");
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("x.txt", "zip but no package")
                  .writeFile(tree + "/other.zip"));
  fixtures::runCommand("ln -s " + package("wallpaper.apk") + " " + tree + "/link.apk");
  fixtures::runCommand("ln -s " + packages() + " " + tree + "/linked-dir");
  // Cuts the path below the tree out of each line. With the tree "/t", the line "/t/deep/d1.apk:
  // clean" has its ": " at 14, so the part starts at 3 and is 14 - 2 - 1 = 11 long: "deep/d1.apk".
  auto scanned = [&](const std::string& flags) {
    std::vector<std::string> paths;
    for (const std::string& line :
         linesOf(amscanStdout("scan --no-summary " + flags + " --db " + database() + " " + tree)
                     .output)) {
      paths.push_back(line.substr(tree.size() + 1, line.find(": ") - tree.size() - 1));
    }
    return paths;
  };
  // UPPER.APK is first because capitals sort before small letters by byte. no-suffix is found by
  // its content, other.zip is left out by its content, and the walk follows neither of the two
  // links.
  EXPECT_EQ(scanned(""), (std::vector<std::string>{"UPPER.APK", "deep/d1.apk", "deep/deeper/d2.apk",
                                                   "no-suffix"}));
  // The depth counts the directory levels below the one named: 1 still reaches deep but not
  // deep/deeper, and 0 keeps to the files of the tree itself.
  EXPECT_EQ(scanned("--max-depth 1"),
            (std::vector<std::string>{"UPPER.APK", "deep/d1.apk", "no-suffix"}));
  EXPECT_EQ(scanned("--max-depth 0"), (std::vector<std::string>{"UPPER.APK", "no-suffix"}));
  // A link named is followed.
  EXPECT_EQ(amscanStdout("scan --db " + database() + " " + tree + "/link.apk").exitCode, 1);
}

TEST_F(AmscanTool, SplitBundlesScanEveryInnerPackageAndTakeTheWorst) {
  // One inner package is stored and the other deflated, so both ways to get at an inner package
  // are used. The malicious one is second, so its verdict has to replace the first.
  const std::string bundle = file("app.apks");
  ASSERT_TRUE(
      fixtures::ZipBuilder()
          .addStored("toc.pb", "table of contents")
          .addStored("splits/base-master.apk", fixtures::readBytes(package("notes.apk")))
          .addDeflated("splits/base-xxhdpi.apk", fixtures::readBytes(package("flashlight.apk")))
          .writeFile(bundle));
  const std::string xapk = file("renamed.zip");  // a bundle found by its content
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("manifest.json", "{}")
                  .addStored("com.x.apk", fixtures::readBytes(package("notes.apk")))
                  .writeFile(xapk));
  const CommandResult run = amscanStdout("scan --db " + database() + " " + bundle + " " + xapk);
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = linesOf(run.output);
  // Each bundle gives one line per inner package, named bundle!entry, and then a line of its own:
  // 2 + 1, 1 + 1 and the summary make 6.
  ASSERT_EQ(lines.size(), 6u) << run.output;
  EXPECT_EQ(lines[0], bundle + "!splits/base-master.apk: clean");
  EXPECT_EQ(lines[1].rfind(bundle + "!splits/base-xxhdpi.apk: DETECTED Android.Trojan", 0), 0u);
  EXPECT_EQ(lines[2].rfind(bundle + ": DETECTED Android.Trojan.AdPayload.A | record 1001", 0), 0u);
  // The worst inner package is named only when there is more than one; the bundle of a single
  // package below has just the count.
  EXPECT_NE(lines[2].find("[bundle of 2 packages, worst: splits/base-xxhdpi.apk]"),
            std::string::npos);
  EXPECT_EQ(lines[3], xapk + "!com.x.apk: clean");
  EXPECT_EQ(lines[4], xapk + ": clean [bundle of 1 package]");
  // The summary counts the lines: the inner packages and each bundle's own line.
  EXPECT_EQ(lines[5].rfind("5 packages scanned: 2 detected, 0 errors", 0), 0u);

  // Index 2 is the bundle's own object, behind those of its two inner packages.
  const nlohmann::json json = nlohmann::json::parse(
      linesOf(amscanStdout("scan --json --db " + database() + " " + bundle).output)[2]);
  EXPECT_EQ(json["bundle"]["packages"], 2);
  EXPECT_EQ(json["bundle"]["worst"], bundle + "!splits/base-xxhdpi.apk");
  EXPECT_EQ(json["verdict"]["recordId"], 1001);

  // An inner package above the entry limit is an error of its own, and the bundle's worst.
  const CommandResult limited =
      amscanStdout("scan --no-summary --max-entry-bytes 1000 --db " + database() + " " + xapk);
  EXPECT_EQ(limited.exitCode, 2);
  EXPECT_EQ(linesOf(limited.output),
            (std::vector<std::string>{
                xapk + "!com.x.apk: ERROR an inner package above the entry limit of 1000 bytes",
                xapk + ": ERROR an inner package above the entry limit of 1000 bytes [bundle of 1 "
                       "package]"}));
  // The suffix alone makes this a bundle. With no .apk entry in it there is nothing to scan, and
  // that is an error and not a clean result.
  const std::string empty = file("empty.xapk");
  ASSERT_TRUE(fixtures::ZipBuilder().addStored("manifest.json", "{}").writeFile(empty));
  EXPECT_EQ(amscanStdout("scan --no-summary --db " + database() + " " + empty).output,
            empty + ": ERROR a bundle without inner packages (no .apk entry)\n");
}

// Hostile bundles: what a bundle costs is bounded by the limits of one package, and no inner
// package hides behind another.
TEST_F(AmscanTool, HostileBundlesAreRefusedOrScannedWhole) {
  const Bytes notes = fixtures::readBytes(package("notes.apk"));
  const Bytes flashlight = fixtures::readBytes(package("flashlight.apk"));
  // With two entries of one name, a reader that looks entries up by name sees only one of them.
  // The bundle is refused as a whole, without a line for either.
  const std::string repeated = file("repeated.apks");  // malware behind a clean entry
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("base.apk", notes)
                  .addStored("base.apk", flashlight)
                  .writeFile(repeated));
  const std::string zeroByte = file("zero-byte.apks");  // "a.apk\0x.apk" is not "a.apk"
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("a.apk", notes)
                  .addStored(std::string("a.apk\0x.apk", 11), flashlight)
                  .writeFile(zeroByte));
  const std::string bomb = file("bomb.apks");  // 2000 names over one entry of zeros
  ASSERT_TRUE(fixtures::writeBytes(bomb, fixtures::bundleBomb(2000, 4 << 20, 1000)));
  const CommandResult run =
      amscanStdout("scan --db " + database() + " " + bomb + " " + repeated + " " + zeroByte);
  EXPECT_EQ(run.exitCode, 2);
  // The last line holds the elapsed time, so the expected list simply takes it over from the run,
  // and its start is checked below. The zero byte is printed as \x00, which keeps the name from
  // being mistaken for a.apk.
  EXPECT_EQ(linesOf(run.output),
            (std::vector<std::string>{
                bomb + ": ERROR inner packages n1000.apk and n1001.apk share data (overlapping "
                       "entries)",
                repeated + ": ERROR two inner packages named base.apk (a name may appear once)",
                zeroByte + "!a.apk: clean",
                zeroByte + "!a.apk\\x00x.apk: ERROR an inner package name holding a zero byte",
                zeroByte + ": ERROR an inner package name holding a zero byte [bundle of 2 "
                           "packages, worst: a.apk\\x00x.apk]",
                linesOf(run.output).back()}));
  // The bomb and the repeated name give one error line each; the third bundle gives a clean one
  // and two errors. That makes 5 lines with 4 errors.
  EXPECT_EQ(linesOf(run.output).back().rfind("5 packages scanned: 0 detected, 4 errors", 0), 0u);
}

// The bytes inflated for a bundle, its copies and what their scans extract, count against one
// --max-total-bytes.
TEST_F(AmscanTool, BundlesShareOneTotalBytesLimit) {
  const Bytes notes = fixtures::readBytes(package("notes.apk"));
  const std::string bundle = file("three.apks");
  ASSERT_TRUE(fixtures::ZipBuilder()
                  .addStored("a.apk", notes)
                  .addStored("b.apk", notes)
                  .addStored("c.apk", notes)
                  .writeFile(bundle));
  // With the default limit all three are clean. "worst" is then the first of them, so equal
  // results keep the earlier package.
  EXPECT_EQ(amscanStdout("scan --no-summary --db " + database() + " " + bundle).output,
            bundle + "!a.apk: clean\n" + bundle + "!b.apk: clean\n" + bundle + "!c.apk: clean\n" +
                bundle + ": clean [bundle of 3 packages, worst: a.apk]\n");
  // The first copy and its scan fit, what is left is less than the second copy.
  const std::string limit = std::to_string(notes.size() * 2 - 1);
  const std::string over =
      "ERROR inner packages above the total limit of " + limit + " bytes for the bundle";
  const CommandResult limited =
      amscanStdout("scan --max-total-bytes " + limit + " --db " + database() + " " + bundle);
  EXPECT_EQ(limited.exitCode, 2);
  const std::vector<std::string> lines = linesOf(limited.output);
  ASSERT_EQ(lines.size(), 5u) << limited.output;
  EXPECT_EQ(lines[0], bundle + "!a.apk: clean");
  EXPECT_EQ(lines[1], bundle + "!b.apk: " + over);
  // c.apk gets an error line of its own too, so no inner package is passed over in silence once
  // the limit is reached. The bundle names b.apk, the first of the two errors, as its worst.
  EXPECT_EQ(lines[2], bundle + "!c.apk: " + over);
  EXPECT_EQ(lines[3], bundle + ": " + over + " [bundle of 3 packages, worst: b.apk]");
  EXPECT_EQ(lines[4].rfind("4 packages scanned: 0 detected, 3 errors", 0), 0u);
}

TEST_F(AmscanTool, UnreadablePackagesSayWhatHappened) {
  const Bytes notes = fixtures::readBytes(package("notes.apk"));
  fixtures::writeBytes(file("zero.apk"), {});
  // The first 400 bytes of a real package: it starts as a zip does but has lost its end record,
  // which sits at the end of the archive.
  fixtures::writeBytes(file("cut.apk"), Bytes(notes.begin(), notes.begin() + 400));
  fixtures::writeFile(file("words.apk"), "just some words, no archive");
  fixtures::writeBytes(file("zero.amf"), {});
  const CommandResult run =
      amscanStdout("scan --no-summary --db " + database() + " " + file("zero.apk") + " " +
                   file("cut.apk") + " " + file("words.apk"));
  EXPECT_EQ(run.exitCode, 2);
  // Three different causes give three different texts, in path order: cut, words, zero.
  EXPECT_EQ(run.output, file("cut.apk") + ": ERROR not an APK: truncated archive: no end record\n" +
                            file("words.apk") + ": ERROR not an APK: not a zip archive\n" +
                            file("zero.apk") + ": ERROR not an APK: empty file\n");
  EXPECT_EQ(amscan("db info " + file("zero.amf")).output,
            "amscan: " + file("zero.amf") + " is not a database: empty file\n");
}

// ---- Why it matched: --explain and rules test. ----

constexpr const char* kExplainRules = R"({"schema": 2, "dataVersion": 5, "records": [
  {"id": 11, "category": 3, "priority": 1, "name": "By.Class",
   "features": [{"kind": "ClassPrefix", "text": "org.none.|com.adnet."}]},
  {"id": 12, "category": 3, "priority": 5, "name": "By.Cert",
   "features": [{"kind": "CertMd5", "text": "2e50853f26f54503f043be6d6fa0198e"}]},
  {"id": 13, "category": 2, "name": "By.Name",
   "features": [{"kind": "PackageName", "text": "com.vaultkit.demo.flashlight"},
                {"kind": "ApkVersion", "text": "1-2|3-4"}]},
  {"id": 14, "category": 3, "priority": 9, "name": "Descriptor.Form",
   "features": [{"kind": "PackageName", "text": "com.vaultkit.demo.flashlight"},
                {"kind": "ClassPrefix", "text": "Lcom/adnet/payload/"}]}]})";

TEST_F(AmscanTool, ExplainListsEveryMatchInVerdictOrderWithItsEvidence) {
  fixtures::writeFile(file("explain.json"), kExplainRules);
  // The rules are written so that each record shows one point, and record 14 has the greatest
  // priority but cannot match, because its class prefix is in the DEX descriptor form "Lcom/..."
  // while classes are compared in dotted form.
  ASSERT_EQ(amscan("db create " + file("explain.amf") + " " + file("explain.json")).exitCode, 0);
  const CommandResult text = amscanStdout("scan --explain --no-summary --db " +
                                          file("explain.amf") + " " + package("flashlight.apk"));
  EXPECT_EQ(text.exitCode, 1);
  const std::vector<std::string> lines = linesOf(text.output);
  // The category counts first and the priority second: records 12 (priority 5) and 11 (priority 1)
  // share category 3, and record 13 of category 2 comes last. Only the alternative that matched is
  // shown, so "1-2|3-4" appears as "3-4" for version code 3. The rule's digest is in small letters
  // and the package's in capitals, and they match all the same.
  const std::vector<std::string> expected = {
      "  match 1: record 12 By.Cert, category 3 (ranked first), priority 5 (reported)",
      "    CertMd5 \"2e50853f26f54503f043be6d6fa0198e\": certificate digest " +
          std::string(kFlashlightCert) + " from the v1 signature",
      "  match 2: record 11 By.Class, category 3 (ranked first), priority 1",
      "    ClassPrefix \"com.adnet.\": class com.adnet.payload.Loader in classes2.dex",
      "  match 3: record 13 By.Name, category 2 (ranked second), priority 0",
      "    PackageName \"com.vaultkit.demo.flashlight\": package name "
      "com.vaultkit.demo.flashlight",
      "    ApkVersion \"3-4\": version code 3",
      "  signer: v1 signer, taken for SDK 35",
      "  verdict: category 3 (ranked first) ranks best among the matches; of its 2 records the "
      "greatest priority wins (5)",
  };
  // One more than expected, for the ordinary result line in front of the explanation.
  ASSERT_EQ(lines.size(), expected.size() + 1) << text.output;
  EXPECT_EQ(lines[0].rfind(package("flashlight.apk") + ": DETECTED By.Cert | record 12", 0), 0u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);

  const nlohmann::json json = nlohmann::json::parse(
      linesOf(amscanStdout("scan --explain --json --db " + file("explain.amf") + " " +
                           package("flashlight.apk"))
                  .output)[0])["explanation"];
  EXPECT_EQ(json["reported"], 12);
  EXPECT_EQ(json["signer"]["scheme"], "v1");
  EXPECT_EQ(json["signer"]["targetSdk"], 35);
  EXPECT_TRUE(json["signer"]["minSdk"].is_null());
  ASSERT_EQ(json["matches"].size(), 3u);
  // Index 1 is the second match in verdict order, which is record 11; its place in the rule file
  // plays no part.
  EXPECT_EQ(json["matches"][1]["recordId"], 11);
  EXPECT_EQ(json["matches"][1]["features"][0]["kind"], "ClassPrefix");
  EXPECT_EQ(json["matches"][1]["features"][0]["held"][0]["found"], "com.adnet.payload.Loader");
  EXPECT_EQ(json["matches"][1]["features"][0]["held"][0]["in"], "classes2.dex");
  EXPECT_EQ(json["matches"][2]["categoryName"], "category 2 (ranked second)");
}

TEST_F(AmscanTool, RulesTestExplainsWithoutADatabaseAndNamesRecordsThatNeverMatched) {
  fixtures::writeFile(file("explain.json"), kExplainRules);
  // The rule file is used directly, without a database made from it. With --no-summary the lines
  // about unmatched records are the last ones.
  const CommandResult run = amscanStdout("rules test --no-summary " + file("explain.json") + " " +
                                         package("flashlight.apk") + " " + package("notes.apk"));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::vector<std::string> lines = linesOf(run.output);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(package("flashlight.apk") + ": DETECTED By.Cert | record 12", 0), 0u);
  // Shows how far the record came: its package name held for one of the two packages, its class
  // prefix for none. The writer of the rule can see from this which feature is wrong.
  EXPECT_EQ(lines.back(),
            "record 14 Descriptor.Form matched no package: PackageName (feature 1) held in 1, "
            "ClassPrefix (feature 2) held in none");
  const CommandResult json =
      amscanStdout("rules test --json " + file("explain.json") + " " + package("notes.apk"));
  const nlohmann::json unmatched = nlohmann::json::parse(linesOf(json.output).back())["unmatched"];
  // Records 11, 13 and 14 are left over for notes.apk; record 12 asks only for the certificate and
  // does match.
  ASSERT_EQ(unmatched.size(), 3u) << json.output;  // the demo signer signed notes.apk too
  EXPECT_EQ(unmatched[0]["recordId"], 11);
  EXPECT_EQ(unmatched[0]["features"][0]["heldIn"], 0);
}

// ---- The rule language checked: warnings, --strict, what an update changed. ----

TEST_F(AmscanTool, RulesThatCannotMatchAreWarnedOfAndRefusedWithStrict) {
  fixtures::writeFile(file("silent.json"), R"({"dataVersion": 3, "records": [
    {"id": 1, "features": [{"kind": "ClassPrefix", "text": "Lio/appium/settings/R$"}]},
    {"id": 2, "features": [{"kind": "CertMd5", "text": "2E:50:85:3F:26:F5:45:03:F0:43:BE:6D:6F:A0:19:8E"}]},
    {"id": 3, "features": [{"kind": "ZipEntry", "text": "classes.dex"}]},
    {"id": 4, "features": [{"kind": "ApkVersion", "text": "9-1"}]},
    {"id": 5, "features": [{"kind": "PackageName", "text": ""}]},
    {"id": 6, "features": [{"kind": "PackageName", "text": "fine"}]}]})");
  const std::string warned = file("silent.json") + ": warning: record ";
  std::string errors;
  // Five of the six records can never match, yet all six are added with status 0: without --strict
  // these are only warnings.
  const CommandResult created =
      amscanStdout("db create " + file("silent.amf") + " " + file("silent.json"), &errors);
  EXPECT_EQ(created.exitCode, 0);
  const std::vector<std::string> lines = linesOf(errors);
  ASSERT_EQ(lines.size(), 5u) << errors;
  // In the order of the records, and only the start of each message. The check of the size above
  // makes the index safe to use for both lists.
  const char* expected[] = {
      "1 (id 1), feature 1: ClassPrefix: \"Lio/appium/settings/R$\" is in DEX descriptor form",
      "2 (id 2), feature 1: CertMd5: the digest \"2E:50:",
      "3 (id 3), feature 1: ZipEntry: a ZipEntry needs three parts",
      "4 (id 4), feature 1: ApkVersion: the range \"9-1\" is reversed",
      "5 (id 5), feature 1: PackageName: the text is empty",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("amscan: " + warned + expected[i], 0), 0u) << lines[i];
  }
  EXPECT_EQ(created.output,
            file("silent.amf") + ": added 6 (ids 1, 2, 3, 4, 5, 6); 6 records, data version 3\n");

  // The same file with --strict: five unmatchable rules refuse the whole file, the correct sixth
  // record included, and no database is written.
  const CommandResult strict =
      amscan("db create --strict " + file("strict.amf") + " " + file("silent.json"));
  EXPECT_EQ(strict.exitCode, 2);
  EXPECT_EQ(linesOf(strict.output).back(),
            "amscan: " + file("silent.json") +
                ": 5 rules cannot match as written (--strict); nothing was changed");
  EXPECT_TRUE(fixtures::readBytes(file("strict.amf")).empty());
  // The option also works where no database is involved, and gives 2 before a verdict on the
  // package could count.
  EXPECT_EQ(
      amscan("rules test --strict " + file("silent.json") + " " + package("notes.apk")).exitCode,
      2);
}

// A feature text of millions of '|' is refused as it is read, on one line, by every command that
// reads rule files; one just within the limit gives a few warnings and one line counting the rest.
TEST_F(AmscanTool, RuleFileBombsAreRefusedOrSummedUpInAFewLines) {
  // Writes a rule file with one feature text made of that many bars; n bars separate n + 1 pieces,
  // all of them empty.
  const auto ruleFile = [](const std::string& name, size_t bars) {
    fixtures::writeBytes(file(name), fixtures::bytesOf(R"({"dataVersion": 1, "records": [)"
                                                       R"({"id": 5, "features": [)"
                                                       R"({"kind": "PackageName", "text": ")" +
                                                       std::string(bars, '|') + R"("}]}]})"));
  };
  // Five million bars, far above the limit of 100000 pieces. The message must be one line, with
  // "read up to there" showing that the rest was not worked through.
  ruleFile("bomb.json", 5000000);
  const std::string refusal = "amscan: " + file("bomb.json") +
                              ": error: record 1 (id 5), feature 1: a feature text above the "
                              "limit of 100000 pieces (read up to there) [limit-passed]\n";
  // The three commands that read rule files. The second is aimed at the shared database, which is
  // fine only because the file is refused before anything is written.
  for (const std::string& command :
       {"db create " + file("bomb.amf") + " " + file("bomb.json"),
        "db update " + database() + " " + file("bomb.json"),
        "rules test " + file("bomb.json") + " " + package("notes.apk")}) {
    SCOPED_TRACE(command);
    const CommandResult run = amscan(command);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, refusal);
  }
  // 99999 bars make exactly 100000 pieces, the largest text that is still accepted.
  ruleFile("within.json", 99999);
  std::string errors;
  const CommandResult created =
      amscanStdout("db create " + file("within.amf") + " " + file("within.json"), &errors);
  EXPECT_EQ(created.exitCode, 0);
  const std::vector<std::string> lines = linesOf(errors);
  ASSERT_EQ(lines.size(), kShownWarnings + 1) << errors;
  // 5 warnings shown and 99994 counted make 99999 in all. Changing kShownWarnings means changing
  // this number too.
  EXPECT_EQ(lines.back(), "amscan: " + file("within.json") +
                              ": warning: and 99994 more warnings of one kind: an empty piece");
}

// A rule file of several mistakes gives them all in one run, with status 2 and no database, from
// every command that reads it; a local file's record count is bounded only by --max-records.
TEST_F(AmscanTool, EveryMistakeOfARuleFileIsListedInOneRun) {
  // Each record has one mistake of a different kind: a misspelt key, a number given as a string, a
  // kind in the wrong case, a key given twice and an unknown action.
  fixtures::writeFile(file("mistakes.json"), R"({"dataVersion": 3, "records": [
    {"id": 1, "categroy": 3, "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 2, "priority": "5", "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 3, "features": [{"kind": "CertMD5", "text": "2E50853F26F54503F043BE6D6FA0198E"}]},
    {"id": 4, "name": "x", "name": "y", "features": [{"kind": "PackageName", "text": "a.b"}]},
    {"id": 5, "action": "remove"}]})");
  for (const std::string& command :
       {"db create " + file("mistakes.amf") + " " + file("mistakes.json"),
        "db update " + database() + " " + file("mistakes.json"),
        "rules test " + file("mistakes.json") + " " + package("notes.apk")}) {
    SCOPED_TRACE(command);
    const Bytes before = fixtures::readBytes(database());
    const CommandResult run = amscan(command);
    EXPECT_EQ(run.exitCode, 2);
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), 5u) << run.output;
    // In the order of the records, so line i is about record i + 1, whose id is the same number.
    // One mistake per record keeps lines and records in step.
    const char* codes[] = {"[unknown-key]", "[wrong-type]", "[unknown-kind]", "[duplicate-key]",
                           "[unknown-action]"};
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string start = "amscan: " + file("mistakes.json") + ": error: record " +
                                std::to_string(i + 1) + " (id " + std::to_string(i + 1) + ")";
      EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(codes[i]), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(fixtures::readBytes(file("mistakes.amf")).empty());
    // The update must leave the shared database alone; the other tests of the suite depend on it.
    EXPECT_EQ(fixtures::readBytes(database()), before);
  }
  // Three correct records with their ids out of order, used for two things: the limit on the
  // number of records, and the order in which they are kept.
  fixtures::writeFile(file("three.json"), R"({"dataVersion": 3, "records": [
    {"id": 3, "features": [{"kind": "PackageName", "text": "c"}]},
    {"id": 1, "features": [{"kind": "PackageName", "text": "a"}]},
    {"id": 2, "features": [{"kind": "PackageName", "text": "b"}]}]})");
  // The third record passes the limit of 2. The error is about the file as a whole, so it names no
  // record.
  const CommandResult capped =
      amscan("db create --max-records 2 " + file("capped.amf") + " " + file("three.json"));
  EXPECT_EQ(capped.exitCode, 2);
  EXPECT_EQ(capped.output, "amscan: " + file("three.json") +
                               ": error: rule file: more records than the limit of 2 "
                               "[limit-passed]\n");
  const CommandResult created =
      amscanStdout("db create " + file("three.amf") + " " + file("three.json"));
  EXPECT_EQ(created.exitCode, 0);
  EXPECT_EQ(created.output,
            file("three.amf") + ": added 3 (ids 1, 2, 3); 3 records, data version 3\n");
  const CommandResult dump = amscanStdout("db dump --json " + file("three.amf"));
  const nlohmann::json records = nlohmann::json::parse(dump.output)["records"];
  ASSERT_EQ(records.size(), 3u);
  // The ids were written as 3, 1, 2 and come back as 1, 2, 3, so the database keeps its records by
  // id and not in the order of the file.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i]["id"], i + 1);  // sorted by id
}

TEST_F(AmscanTool, UpdateSaysWhatItAddedReplacedAndDeleted) {
  ASSERT_EQ(amscan("db create " + file("changes.amf") + " " + AMSCAN_SOURCE_ROOT +
                   "/samples/demo-rules.json")
                .exitCode,
            0);
  // One record of each kind: id 1001 exists and is replaced, 5 is new, 1002 is deleted, and 77
  // does not exist. Starting from 3 records, one more and one fewer leaves 3.
  fixtures::writeFile(file("changes.json"), R"({"dataVersion": 7, "records": [
    {"id": 1001, "features": [{"kind": "PackageName", "text": "a"}]},
    {"id": 5, "features": [{"kind": "PackageName", "text": "b"}]},
    {"action": "delete", "id": 1002},
    {"action": "delete", "id": 77}]})");
  std::string errors;
  const CommandResult update =
      amscanStdout("db update " + file("changes.amf") + " " + file("changes.json"), &errors);
  EXPECT_EQ(update.exitCode, 0);
  EXPECT_EQ(update.output, file("changes.amf") +
                               ": added 1 (id 5), replaced 1 (id 1001), deleted 1 (id 1002); 3 "
                               "records, data version 7\n");
  // Deleting an unknown id and going back to a lower data version are both allowed: they bring a
  // warning on standard error, the update is still made and the status stays 0.
  EXPECT_EQ(errors, "amscan: " + file("changes.json") +
                        ": warning: delete of id 77: the database holds no such record\n"
                        "amscan: " +
                        file("changes.json") +
                        ": warning: data version 7 is lower than the database's 20261222\n");
}

// ---- The manual page and the bash completion follow the tool. ----

std::vector<std::string> longOptions(const std::string& help) {
  std::vector<std::string> options;
  for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    size_t end = at + 2;
    // The cast is needed because isalnum is undefined for negative values, and char may be signed.
    while (end < help.size() &&
           (std::isalnum(static_cast<unsigned char>(help[end])) != 0 || help[end] == '-')) {
      ++end;
    }
    // Drops a bare "--" with no name behind it.
    if (end > at + 2) options.push_back(help.substr(at, end - at));
  }
  std::sort(options.begin(), options.end());
  // unique only removes neighbours, so the sort has to come first; an option mentioned several
  // times in the help is then checked once.
  options.erase(std::unique(options.begin(), options.end()), options.end());
  return options;
}

TEST_F(AmscanTool, ManualAndCompletionKnowEveryOptionOfScan) {
  std::string manual = fixtures::readFile(std::string(AMSCAN_SOURCE_ROOT) + "/cli/amscan.1");
  // Turns "\-\-jobs" into "--jobs", so that options can be searched for as the user types them.
  // After the erase, `at` points to the hyphen that moved up, and the search can go on from the
  // same place.
  for (size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.erase(at, 1);  // roff writes a hyphen as \-
  }
  const std::string completion =
      fixtures::readFile(std::string(AMSCAN_SOURCE_ROOT) + "/cli/amscan.bash-completion");
  const std::vector<std::string> options = longOptions(amscan("help scan").output);
  // If the help came out empty or in another form, the loop below would have nothing to check and
  // would pass; this keeps that from going unnoticed.
  ASSERT_GT(options.size(), 20u);
  for (const std::string& option : options) {
    if (option == "--help") continue;
    SCOPED_TRACE(option);
    EXPECT_NE(manual.find(option), std::string::npos);
    EXPECT_NE(completion.find(option), std::string::npos);
  }
  // The completion run by bash, with the helpers of the bash-completion package stubbed.
  struct Case {
    // The command line typed so far. A space at its end means that the cursor stands at a new,
    // still empty word.
    const char* words;
    const char* replies;
  };
  for (const Case& c :
       {Case{"amscan db c", "create"}, Case{"amscan sc", "scan"},
        Case{"amscan rules ", "test import coverage"},
        Case{"amscan rules import --from ", "hashes csv misp"},
        Case{"amscan scan --det", "--detected-only"}, Case{"amscan help d", "db"}}) {
    SCOPED_TRACE(c.words);
    // Does what bash does before it calls a completion: fills COMP_WORDS and sets COMP_CWORD to
    // the last word. For "amscan db c" that is index 2, with "c" as the current word and "db" as
    // the one before. A trailing space adds '' as the empty last word. `complete` is stubbed as
    // well, since the script is only sourced and _amscan is then called by hand.
    const std::string script =
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; "
        "cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }; _filedir() { :; }; "
        "complete() { :; }; . '" +
        std::string(AMSCAN_SOURCE_ROOT) + "/cli/amscan.bash-completion'; COMP_WORDS=(" + c.words +
        (std::string(c.words).back() == ' ' ? "''" : "") +
        "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _amscan; echo \"${COMPREPLY[*]}\"";
    // The script holds both kinds of quotes, so it goes into a file instead of being quoted once
    // more for the shell.
    fixtures::writeFile(file("complete.sh"), script);
    const CommandResult run = fixtures::runCommand("bash " + file("complete.sh"));
    // echo joins the replies with spaces, so the order of the suggestions counts, and an extra one
    // fails the case.
    EXPECT_EQ(run.output, std::string(c.replies) + "\n");
  }
}

}  // namespace
}  // namespace kiln
