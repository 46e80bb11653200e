// The conventions amscan shares with other scanners, run as a process on the demo packages: -V,
// the nearest name for a mistyped option or command, help that names the tool and each command's
// own exit statuses, --include and --exclude in directory walks, and --max-scan-time.
#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/demo_world_tool.h"
#include "tools/fixtures/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::CommandResult;
using fixtures::linesOf;
using fixtures::TempDir;

// `package` with `gap` bytes of a hole (read as zeros) put between its entries and its central
// directory, and the end record's directory offset moved to match: a package that is slow to
// digest whole and costs no disk.
bool writeHollowPackage(const std::string& package, const std::string& path, uint32_t gap) {
  // The package is held in memory whole, while the gap exists only as an offset in the file
  // written below, so memory use does not grow with `gap`.
  const Bytes bytes = fixtures::readBytes(package);
  const Bytes endMagic = fixtures::bytesOf(std::string_view("PK\x05\x06", 4));
  // The last occurrence is taken because the end record closes a zip file; the same four bytes
  // inside an earlier entry would otherwise be mistaken for it.
  const auto end = std::find_end(bytes.begin(), bytes.end(), endMagic.begin(), endMagic.end());
  // The end record takes at least 22 bytes, so this check also makes the reads at offsets 16 to 19
  // below stay inside the buffer.
  if (end == bytes.end() || bytes.end() - end < 22) return false;
  const size_t endOffset = static_cast<size_t>(end - bytes.begin());
  // The directory offset is stored little-endian: the bytes 00 10 00 00 give 0x1000, or 4096.
  const uint32_t directory = static_cast<uint32_t>(bytes[endOffset + 16]) |
                             static_cast<uint32_t>(bytes[endOffset + 17]) << 8 |
                             static_cast<uint32_t>(bytes[endOffset + 18]) << 16 |
                             static_cast<uint32_t>(bytes[endOffset + 19]) << 24;
  // A directory said to start after the end record would make the tail's start iterator invalid
  // and `endOffset - directory` wrap around.
  if (directory > endOffset) return false;
  Bytes tail(bytes.begin() + directory, bytes.end());
  // The tail starts at the directory, so positions in it are `directory` less than in the package.
  // With the directory at 1000 and the end record at 1200, the field lies at 216 of the tail and
  // becomes 1000 + gap. That sum has 32 bits, so the caller must keep it below 4 GiB.
  fixtures::putU32At(tail, endOffset - directory + 16, directory + gap);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The entries keep their place, so the offsets the directory records for them stay right. The
  // second write starts `gap` bytes past the end of the first and leaves the range between them
  // unwritten, which is the hole. A short write counts as a failure.
  const bool written =
      ::pwrite(fd, bytes.data(), directory, 0) == static_cast<ssize_t>(directory) &&
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(directory) + gap) ==
          static_cast<ssize_t>(tail.size());
  // The close comes first in the expression so that the descriptor is released even when a write
  // failed.
  return ::close(fd) == 0 && written;
}

// Runs the tool against the demo packages and database that the base fixture supplies, and adds a
// way to read its standard output apart from its messages.
class ConventionsTool : public fixtures::DemoWorldTool {
 protected:
  // Standard output only.
  static CommandResult amscanStdout(const std::string& args) {
    // Callers parse these lines as JSON or compare them exactly, so a message from standard error
    // among them would break the test. The arguments reach a shell unquoted: a caller must quote
    // patterns such as 'n*' itself.
    return fixtures::runCommand(std::string(AMSCAN_TOOL) + " " + args + " 2>/dev/null");
  }
};

TEST_F(ConventionsTool, ShortVersionFlagPrintsTheToolsAndTheLibrarysVersions) {
  const CommandResult shortFlag = amscan("-V");
  const CommandResult longFlag = amscan("--version");
  ASSERT_EQ(shortFlag.exitCode, 0);
  EXPECT_EQ(shortFlag.output, longFlag.output);
  const std::vector<std::string> lines = linesOf(shortFlag.output);
  ASSERT_FALSE(lines.empty());
  // The whole first line must match, so a version with a suffix, such as 1.2.0-rc1, would fail.
  // Later lines are held only to being the same for both flags.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(amscan \d+\.\d+\.\d+ \(libamscan \d+\.\d+\.\d+\))")))
      << lines[0];
}

TEST_F(ConventionsTool, MistypedOptionOrCommandNamesTheNearestOne) {
  // The database and package are valid, which leaves the mistyped word as the fault to report. The
  // string begins with a space so that it can be appended to any option.
  const std::string db = " --db " + database() + " " + package("notes.apk");
  struct Case {
    std::string args;
    std::string line;  // the whole message; a missing hint when it names none
  };
  // The cases cover a missing letter (--max-entry-byte), swapped letters (--jsno), a doubled one
  // (infoo) and words with no near name. An option before the command is reported in another form,
  // in quotes and without its value: --passphrase-fil=x is named without the "=x". A mistyped
  // subcommand lists the commands of its own group, not those of the whole tool.
  const Case cases[] = {
      {"scan --max-entry-byte 5" + db,
       "amscan: The following argument was not expected: --max-entry-byte; did you mean "
       "--max-entry-bytes? (see amscan --help)"},
      {"scan --jsno" + db,
       "amscan: The following argument was not expected: --jsno; did you mean --json? (see "
       "amscan --help)"},
      {"rules test --max-scan-tme 1 R.json " + package("notes.apk"),
       "amscan: The following argument was not expected: --max-scan-tme; did you mean "
       "--max-scan-time? (see amscan --help)"},
      {"--verison",
       "amscan: unknown option \"--verison\"; did you mean --version? (see amscan --help)"},
      {"--passphrase-fil=x scan" + db,
       "amscan: unknown option \"--passphrase-fil\"; did you mean --passphrase-file? (see amscan "
       "--help)"},
      {"db infoo " + database(),
       "amscan: unknown command \"db infoo\"; did you mean \"info\"? (commands of db: info, dump, "
       "create, update, sign, verify; see amscan --help)"},
      {"rules tset R.json x",
       "amscan: unknown command \"rules tset\"; did you mean \"test\"? (commands of rules: test, "
       "import, coverage; see amscan --help)"},
      {"help scna",
       "amscan: help: unknown command \"scna\"; did you mean \"scan\"? (commands: scan, db, key, "
       "packets, rules, features, serve, help)"},
      {"scan --frobnicate" + db,
       "amscan: The following argument was not expected: --frobnicate (see amscan --help)"},
      {"scan -J 2" + db,  // a letter is one edit from every other: no guess
       "amscan: The following argument was not expected: -J (see amscan --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult run = amscan(c.args);
    EXPECT_EQ(run.exitCode, 2);
    // Comparing the full output also proves that nothing else, such as a usage text, is printed
    // with the message.
    EXPECT_EQ(run.output, c.line + "\n");
  }
}

TEST_F(ConventionsTool, HelpOfEachCommandNamesTheToolAndOnlyItsOwnExitStatuses) {
  struct Case {
    const char* topic;
    const char* exitStatus;  // what its footer says first
    bool detects;            // whether it can exit with 1
  };
  // Only the two commands that judge packages can exit with 1; for the others that status must not
  // appear in the help at all.
  const Case cases[] = {
      {"scan", "Exit status: 0 nothing detected; 1 at least one package detected; 2 ", true},
      {"rules test", "Exit status: 0 no package matched a record; 1 at least one did; 2 ", true},
      {"rules import", "Exit status: 0 done; 2 nothing written", false},
      {"features", "Exit status: 0 every package was read; 2 ", false},
      {"db", "Exit status: 0 the command succeeded; 2 it did not", false},
      {"db info", "Exit status: 0 the database deciphers and decodes", false},
      {"db update", "Exit status: 0 done; 2 nothing changed", false},
      {"db verify", "Exit status: 0 FILE.sig verifies", false},
      {"key generate", "Exit status: 0 done; 2 nothing written", false},
      {"packets write", "Exit status: 0 done; 2 ", false},
      {"serve", "Exit status: 0 stopped by SIGTERM or SIGINT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const CommandResult help = amscan(std::string("help ") + c.topic);
    ASSERT_EQ(help.exitCode, 0);
    // The same text whichever way it is asked for.
    EXPECT_EQ(help.output, amscan(std::string(c.topic) + " --help").output);
    EXPECT_NE(help.output.find(std::string("Usage: amscan ") + c.topic + " "), std::string::npos)
        << help.output;
    const std::vector<std::string> lines = linesOf(help.output);
    // Exactly one line may mention the exit status, so a general footer printed beside the
    // command's own would fail here.
    const auto footers = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Exit status") != std::string::npos;
    });
    EXPECT_EQ(footers, 1);
    const size_t footer = help.output.find("Exit status:");
    ASSERT_NE(footer, std::string::npos);
    const std::string statuses = help.output.substr(footer);
    // Searching backwards from position 0 can match only at position 0, which makes this a prefix
    // test.
    EXPECT_EQ(statuses.rfind(c.exitStatus, 0), 0u) << statuses;
    // Both checks are equivalences: `detects` demands the text when true and its absence when
    // false. For "db", "succeeded; 2 it did not" holds no "; 1 ", as required.
    EXPECT_EQ(statuses.find("; 1 ") != std::string::npos, c.detects) << statuses;
    EXPECT_EQ(statuses.find("130 or 143") != std::string::npos, c.detects) << statuses;
  }
  const CommandResult tool = amscan("help");
  EXPECT_NE(tool.output.find("Usage: amscan [OPTIONS] SUBCOMMAND"), std::string::npos)
      << tool.output;
  EXPECT_NE(tool.output.find("Each command's help gives its own."), std::string::npos);
}

TEST_F(ConventionsTool, WalkPatternsChooseFilesAndFilesNamedAreScannedWhateverThePatterns) {
  const std::string tree = file("tree");
  // The steps are joined by &&, so an exit status of 0 proves that the whole tree is in place: one
  // package at the top, one a level down and one two levels down.
  ASSERT_EQ(fixtures::runCommand("mkdir -p " + tree + "/a " + tree + "/skip/deep && cp " +
                                 package("notes.apk") + " " + tree + "/a/ && cp " +
                                 package("flashlight.apk") + " " + tree + "/skip/deep/ && cp " +
                                 package("wallpaper.apk") + " " + tree + "/")
                .exitCode,
            0);
  // The expected list is compared in order as well as in content, so the cases also pin the walk's
  // order: a/, then skip/, then wallpaper.apk.
  struct Case {
    std::string options;
    std::vector<std::string> scanned;  // below the tree
  };
  // In the last case the exclusion empties the walk of the tree, so wallpaper.apk appears once,
  // from being named, and not a second time from the walk.
  const Case cases[] = {
      {"", {"a/notes.apk", "skip/deep/flashlight.apk", "wallpaper.apk"}},
      {"--include 'n*'", {"a/notes.apk"}},
      {"--include 'n*' --include 'w*'", {"a/notes.apk", "wallpaper.apk"}},
      {"--exclude skip", {"a/notes.apk", "wallpaper.apk"}},  // a directory, with all it holds
      {"--exclude deep", {"a/notes.apk", "wallpaper.apk"}},
      {"--include 'a/*'", {"a/notes.apk"}},  // with '/': the path below the directory named
      {"--include 'skip/*.apk'", {"skip/deep/flashlight.apk"}},  // '*' spans levels there
      {"--include '*.apk' --exclude 'wall*'", {"a/notes.apk", "skip/deep/flashlight.apk"}},
      {"--include 'N*'", {}},                                           // letter case counts
      {"--exclude '*' " + tree + "/wallpaper.apk", {"wallpaper.apk"}},  // named: scanned anyway
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const CommandResult run =
        amscanStdout("scan --json --no-summary --db " + database() + " " + c.options + " " + tree);
    // Either 0 or 1 will do, since whether a demo package is detected does not matter here; a 2
    // would mean that something failed.
    ASSERT_LE(run.exitCode, 1) << run.output;
    std::vector<std::string> scanned;
    for (const std::string& line : linesOf(run.output)) {
      // Each line must describe a package, which is why the summary is switched off: a line
      // without "path" would give null, and its conversion to a string throws.
      const std::string path = nlohmann::json::parse(line)["path"];
      // The extra 1 drops the slash after the tree's name: for a tree of "/t/tree" the path
      // "/t/tree/a/notes.apk" becomes "a/notes.apk".
      scanned.push_back(path.substr(tree.size() + 1));
    }
    EXPECT_EQ(scanned, c.scanned);
  }
}

TEST_F(ConventionsTool, PackageNotScannedWithinTheTimeLimitIsAnErrorNeverClean) {
  // The digest rule makes every scan read the whole package: a gigabyte here, seconds of work.
  const std::string hollow = file("hollow.apk");
  // The gap is 1,073,741,824 bytes, which leaves room for the moved directory offset in its 32-bit
  // field.
  ASSERT_TRUE(writeHollowPackage(package("notes.apk"), hollow, 1u << 30));
  const std::string rules = file("digest-rules.json");
  ASSERT_TRUE(fixtures::writeFile(
      rules,
      R"({"schema": 2, "dataVersion": 1, "records": [{"id": 7, "category": 1, "name": "Digest",
          "features": [{"kind": "PackageSha256",
                        "text": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}]}]})"));
  const std::string db = file("digest.amf");
  ASSERT_EQ(amscan("db create " + db + " " + rules).exitCode, 0);

  // The slow package comes first and a missing one last, so the run shows both that a timeout does
  // not stop the packages after it and how two kinds of error are counted.
  const CommandResult json =
      amscanStdout("scan --json --max-scan-time 0.05 --db " + db + " " + hollow + " " +
                   package("notes.apk") + " " + file("absent.apk"));
  EXPECT_EQ(json.exitCode, 2);
  const std::vector<std::string> lines = linesOf(json.output);
  // Four lines are two errors, one result and the summary. The missing file is reported first
  // although it is named last.
  ASSERT_EQ(lines.size(), 4u) << json.output;
  const nlohmann::json absent = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(absent["code"], "cannot-open");
  const nlohmann::json late = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(late["path"], hollow);
  EXPECT_EQ(late["error"], "scan time limit of 0.05 s exceeded");
  EXPECT_EQ(late["code"], "scan-time-limit");
  // A package given up on must carry no verdict at all, so that no reader can take it for one that
  // was examined and found clean.
  EXPECT_FALSE(late.contains("verdict"));
  // The next package is scanned as ever.
  const nlohmann::json notes = nlohmann::json::parse(lines[2]);
  EXPECT_FALSE(notes.contains("error"));
  EXPECT_EQ(notes["analysis"]["complete"], true);
  const nlohmann::json summary = nlohmann::json::parse(lines[3])["summary"];
  // The two errors are the absent file and the package that ran out of time.
  EXPECT_EQ(summary["errors"], 2);
  EXPECT_EQ(summary["detections"], 0);

  const CommandResult text =
      amscanStdout("scan --no-summary --max-scan-time 0.05 --db " + db + " " + hollow);
  EXPECT_EQ(text.exitCode, 2);
  EXPECT_EQ(text.output, hollow + ": ERROR scan time limit of 0.05 s exceeded\n");
  const CommandResult sarif =
      amscanStdout("scan --sarif --max-scan-time 0.05 --db " + db + " " + hollow);
  EXPECT_EQ(sarif.exitCode, 2);
  const nlohmann::json log = nlohmann::json::parse(sarif.output);
  // In SARIF the timeout has to appear as a notification of the run, while the results stay empty,
  // because it is not a finding about the package.
  const nlohmann::json& notices = log["runs"][0]["invocations"][0]["toolExecutionNotifications"];
  ASSERT_EQ(notices.size(), 1u) << sarif.output;
  EXPECT_EQ(notices[0]["descriptor"]["id"], "scan-time-limit");
  EXPECT_TRUE(log["runs"][0]["results"].empty());
  // This command takes the rules file itself instead of the database built from it, and must apply
  // the limit in the same way.
  const CommandResult tested =
      amscanStdout("rules test --max-scan-time 0.05 " + rules + " " + hollow);
  EXPECT_EQ(tested.exitCode, 2);
  EXPECT_EQ(linesOf(tested.output).at(0), hollow + ": ERROR scan time limit of 0.05 s exceeded");
}

TEST_F(ConventionsTool, StandardInputThatNeverEndsIsGivenUpAtTheTimeLimit) {
  // The writer of the pipe holds it open and writes nothing until it is killed.
  const CommandResult run = fixtures::runCommand(
      "bash -c 'exec 3< <(exec sleep 60); writer=$!; " + std::string(AMSCAN_TOOL) +
      " scan --no-summary --max-scan-time 0.2 --db " + database() +
      " - <&3; status=$?; kill $writer; exit $status'");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.output, "-: ERROR scan time limit of 0.2 s exceeded\n");
}

}  // namespace
}  // namespace kiln
