// Runs `amscan serve` as a process on a Unix socket, and reaches it with Debian's clamdscan and
// with raw protocol bytes: the verdicts equal `amscan scan`'s, malformed commands get their reply
// or a closed connection, and the service goes on serving.
#include "cli/server_client.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::TempDir;
using namespace std::string_literals;

// Generous: no test measures time, these only keep a broken service from hanging the suite.
constexpr int kReplySeconds = 60;
constexpr uint32_t kMaxStreamBytes = 64 * 1024;

std::string bigEndian(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string stream(const std::string& bytes) {
  return bigEndian(static_cast<uint32_t>(bytes.size())) + bytes + bigEndian(0);
}

// One connection: sends `bytes` (a service that closes early may refuse the rest), optionally
// ends the sending side, and returns everything read until the service closes.
std::string converse(const std::string& socketPath, const std::string& bytes,
                     bool endSending = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  const timeval limit{kReplySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (endSending) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) reply += "<timed out>";
  ::close(fd);
  return reply;
}

// A service started for a test, stopped by SIGTERM.
class Service {
 public:
  // `activated`: systemd-socket-activate listens and hands the socket to the service, as
  // amscan.socket does.
  Service(const TempDir& dir, const std::string& name, const std::string& database,
          bool activated = false, std::vector<std::string> extra = {})
      : socket_(dir.file(name + ".sock")), log_(dir.file(name + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string maxStream = std::to_string(kMaxStreamBytes);
      if (!std::freopen(log_.c_str(), "w", stderr)) ::_exit(127);
      if (activated) {
        ::execlp("systemd-socket-activate", "systemd-socket-activate", "-l", socket_.c_str(),
                 AMSCAN_TOOL, "serve", "--db", database.c_str(), nullptr);
      } else {
        std::vector<std::string> args = {
            AMSCAN_TOOL,          "serve",   "--db",           database,
            "--socket",           socket_,   "--threads",      "2",
            "--max-stream-bytes", maxStream, "--read-timeout", "30"};
        if (std::find(extra.begin(), extra.end(), "--max-stream-bytes") != extra.end()) {
          args.erase(args.begin() + 8, args.begin() + 10);  // the test gives its own
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(AMSCAN_TOOL, argv.data());
      }
      ::_exit(127);
    }
    for (int i = 0; i < kReplySeconds * 10 && !ready(); ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {  // it could not start
        pid_ = -1;
        break;
      }
      ::usleep(100 * 1000);
    }
  }
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  Service(Service&&) = delete;
  Service& operator=(Service&&) = delete;

  bool ready() const {
    struct stat info {};
    return ::stat(socket_.c_str(), &info) == 0 && converse(socket_, "zPING\0"s) == "PONG\0"s;
  }
  // The exit status after SIGTERM (or of a service that ended at the start); -1 when it did not
  // exit normally.
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string send(const std::string& bytes, bool endSending = false) const {
    return converse(socket_, bytes, endSending);
  }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return fixtures::readFile(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string socket_;
  std::string log_;
};

class ServeTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(fixtures::writeDemoWorld(*dir_, AMSCAN_DEMO_WRITER, AMSCAN_SOURCE_ROOT, AMSCAN_TOOL),
              "");
    // Packages that cannot be analysed in full: not a zip, and a zip cut in half.
    ASSERT_TRUE(fixtures::writeFile(package("junk.apk"), "not a package\n"));
    const std::string whole = fixtures::readFile(package("flashlight.apk"));
    ASSERT_TRUE(fixtures::writeFile(package("cut.apk"), whole.substr(0, whole.size() / 2)));
    service_ = new Service(*dir_, "main", database());
    ASSERT_TRUE(service_->ready()) << service_->log();
    ASSERT_TRUE(
        fixtures::writeFile(dir_->file("clamd.conf"), "LocalSocket " + service_->socket() + "\n"));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(service_->stop(), 0) << service_->log();
    delete service_;
    delete dir_;
  }

  static std::string database() { return dir_->file("demo.amf"); }
  static std::string package(const std::string& name) {
    return dir_->file("packages") + "/" + name;
  }
  static std::vector<std::string> packageNames() {
    return {"cut.apk", "flashlight.apk", "junk.apk", "notes.apk", "wallpaper.apk"};
  }

  // What clamdscan should print for each package, from `amscan scan --json`: the record's name
  // and FOUND, OK for a clean package analysed in full, ERROR for anything else.
  static std::map<std::string, std::string> expectedFromScan() {
    std::map<std::string, std::string> expected;
    for (const std::string& name : packageNames()) {
      const CommandResult run = fixtures::runCommand(
          std::string(AMSCAN_TOOL) + " scan --json " + "--no-summary --no-progress --db " +
          database() + " " + package(name) + " 2>/dev/null");
      const nlohmann::json line = nlohmann::json::parse(run.output);
      if (line.contains("error")) {
        expected[package(name)] = "ERROR";
      } else if (line["detected"].get<bool>()) {
        expected[package(name)] = line["verdict"]["name"].get<std::string>() + " FOUND";
      } else {
        expected[package(name)] = line["analysis"]["complete"].get<bool>() ? "OK" : "ERROR";
      }
    }
    return expected;
  }

  static TempDir* dir_;
  static Service* service_;
};

TempDir* ServeTool::dir_ = nullptr;
Service* ServeTool::service_ = nullptr;

// clamdscan prints "PATH: NAME FOUND", "PATH: OK" or "PATH: REASON ERROR".
std::map<std::string, std::string> clamdscanVerdicts(const std::string& output) {
  std::map<std::string, std::string> verdicts;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.front() != '/') continue;
    const std::string rest = line.substr(colon + 2);
    const bool error = rest.size() >= 6 && rest.compare(rest.size() - 6, 6, " ERROR") == 0;
    verdicts[line.substr(0, colon)] = error ? "ERROR" : rest;
  }
  return verdicts;
}

TEST_F(ServeTool, ClamdscanStreamAndFdpassGiveTheVerdictsOfTheScan) {
  const std::map<std::string, std::string> expected = expectedFromScan();
  ASSERT_EQ(expected.at(package("flashlight.apk")), "Android.Trojan.AdPayload.A FOUND");
  ASSERT_EQ(expected.at(package("notes.apk")), "OK");
  ASSERT_EQ(expected.at(package("junk.apk")), "ERROR");
  std::string paths;
  for (const std::string& name : packageNames()) {
    // Appended: GCC 12 at -O3 reports a false -Wrestrict in " " + a temporary (bug 105329).
    paths += ' ';
    paths += package(name);
  }
  for (const char* mode : {"--stream", "--fdpass"}) {
    SCOPED_TRACE(mode);
    const CommandResult run = fixtures::runCommand(
        "clamdscan --config-file=" + dir_->file("clamd.conf") + " --no-summary " + mode + paths);
    EXPECT_EQ(run.exitCode, 1) << run.output;  // clamdscan: 1 when something was found
    EXPECT_EQ(clamdscanVerdicts(run.output), expected) << run.output;
  }
}

// Without --stream or --fdpass clamdscan sends CONTSCAN (MULTISCAN with --multiscan) and the
// path: a service given the directory as a --scan-root opens it itself and answers as it answers
// a stream, listing in a directory only what is not clean.
TEST_F(ServeTool, ClamdscanByPathUnderAScanRootGivesTheVerdictsOfTheScan) {
  const std::string packages = dir_->file("packages");
  const Service rooted(*dir_, "rooted", database(), false, {"--scan-root", packages});
  ASSERT_TRUE(rooted.ready()) << rooted.log();
  const std::string config = dir_->file("rooted-clamd.conf");
  ASSERT_TRUE(fixtures::writeFile(config, "LocalSocket " + rooted.socket() + "\n"));
  std::map<std::string, std::string> expected = expectedFromScan();
  std::string paths;
  for (const std::string& name : packageNames()) {
    paths += ' ';
    paths += package(name);
  }
  const std::string clamdscan = "clamdscan --config-file=" + config + " --no-summary ";
  const CommandResult files = fixtures::runCommand(clamdscan + paths);
  EXPECT_EQ(files.exitCode, 1) << files.output;
  EXPECT_EQ(clamdscanVerdicts(files.output), expected) << files.output;
  std::erase_if(expected, [](const auto& verdict) { return verdict.second == "OK"; });
  for (const char* mode : {"", "--multiscan "}) {
    SCOPED_TRACE(mode);
    const CommandResult directory = fixtures::runCommand(clamdscan + mode + packages);
    EXPECT_EQ(directory.exitCode, 1) << directory.output;
    EXPECT_EQ(clamdscanVerdicts(directory.output), expected) << directory.output;
  }
  EXPECT_EQ(rooted.send("zCONTSCAN " + packages + "/notes.apk\0"s), packages + "/notes.apk: OK\0"s);
}

// Paths outside the roots, or reaching out of them by a link or "..", and files that are not
// regular, are refused; with no --scan-root every path is.
TEST_F(ServeTool, PathsOutOfTheScanRootsAreRefused) {
  const std::string root = dir_->file("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(package("flashlight.apk").c_str(), (root + "/link.apk").c_str()), 0);
  ASSERT_EQ(::symlink(dir_->file("packages").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo.apk").c_str(), 0644), 0);
  const Service rooted(*dir_, "refusing", database(), false, {"--scan-root", root});
  ASSERT_TRUE(rooted.ready()) << rooted.log();
  const std::pair<std::string, std::string> cases[] = {
      {package("notes.apk"), "Access denied."},
      {root + "/../packages/notes.apk", "Access denied."},
      {root + "x/notes.apk", "Access denied."},
      {"packages/notes.apk", "Access denied."},
      {root + "/link.apk", "symbolic link not followed"},
      {root + "/out/notes.apk", "symbolic link not followed"},
      {root + "/fifo.apk", "not a regular file"},
      {root + "/none.apk", "No such file or directory."},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rooted.send("zSCAN " + path + "\0"s), path + ": " + reason + " ERROR\0"s);
  }
  // Inside a directory the link and the FIFO are left out: nothing is found.
  EXPECT_EQ(rooted.send("zCONTSCAN " + root + "\0"s), root + ": OK\0"s);
  EXPECT_EQ(service_->send("zSCAN " + package("notes.apk") + "\0"s),
            package("notes.apk") + ": scanning by path is off (serve --scan-root) ERROR\0"s);
}

TEST_F(ServeTool, ControlCommandsAnswer) {
  EXPECT_EQ(service_->send("zPING\0"s), "PONG\0"s);
  EXPECT_EQ(service_->send("nPING\n"), "PONG\n");
  EXPECT_EQ(service_->send("PING\n"), "PONG\n");
  EXPECT_EQ(service_->send("zVERSION\0"s).rfind("amscan ", 0), 0u);
  EXPECT_NE(service_->send("nVERSIONCOMMANDS\n").find("| COMMANDS: PING "), std::string::npos);
  const std::string stats = service_->send("zSTATS\0"s);
  EXPECT_EQ(stats.rfind("POOLS: 1\n", 0), 0u) << stats;
  EXPECT_NE(stats.find("\nTHREADS: live "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" records 3\n"), std::string::npos) << stats;
  EXPECT_EQ(stats.substr(stats.size() - 4), "END\0"s) << stats;
}

TEST_F(ServeTool, SessionRepliesCarryTheirRequestNumbers) {
  const std::string flashlight = fixtures::readFile(package("flashlight.apk"));
  const std::string notes = fixtures::readFile(package("notes.apk"));
  const std::string reply = service_->send("zIDSESSION\0zPING\0zINSTREAM\0"s + stream(flashlight) +
                                           "zINSTREAM\0"s + stream(notes) + "zRELOAD\0zPING\0"s);
  EXPECT_EQ(reply,
            "1: PONG\0"
            "2: stream: Android.Trojan.AdPayload.A FOUND\0"
            "3: stream: OK\0"
            "4: UNKNOWN COMMAND\0"s);
}

TEST_F(ServeTool, JsonScanGivesThePackageLineOfTheScan) {
  const std::string flashlight = fixtures::readFile(package("flashlight.apk"));
  const std::string reply = service_->send("zJSCAN INSTREAM\0"s + stream(flashlight));
  ASSERT_FALSE(reply.empty());
  ASSERT_EQ(reply.back(), '\0');
  const nlohmann::json served = nlohmann::json::parse(reply.substr(0, reply.size() - 1));
  const CommandResult run = fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --json " +
                                                 "--no-summary --no-progress --db " + database() +
                                                 " " + package("flashlight.apk"));
  const nlohmann::json scanned = nlohmann::json::parse(run.output);
  EXPECT_EQ(served["detected"], scanned["detected"]);
  EXPECT_EQ(served["verdict"], scanned["verdict"]);
  for (const char* field : {"packageName", "versionCode", "apkSize", "certMd5"}) {
    EXPECT_EQ(served["request"][field], scanned["request"][field]) << field;
  }
  for (const char* field : {"analysisStatus", "analysisReason", "complete"}) {
    EXPECT_EQ(served["analysis"][field], scanned["analysis"][field]) << field;
  }
}

// `amscan scan --server` prints the lines and exits with the status of a local scan: the same
// verdicts, the same errors for packages that are no zip archive, in path order, several in
// flight. Its JSON carries the request and the verdict whole, and the analysis the service sends;
// its SARIF log is the local one.
TEST_F(ServeTool, ScanThroughTheServiceGivesTheLocalScan) {
  const std::string packages = dir_->file("packages");
  const std::string common = " --no-progress --jobs 4 ";
  const CommandResult local = fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --db " +
                                                   database() + common + packages + " 2>&1");
  const CommandResult served = fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --server " +
                                                    service_->socket() + common + packages);
  EXPECT_EQ(served.exitCode, local.exitCode);
  // Every line, an error's reason included, and the summary up to its time, are the scan's.
  const auto shown = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t seconds = line.rfind(" incomplete, ");
      if (seconds != std::string::npos) line.resize(seconds);
      lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(shown(served.output), shown(local.output)) << served.output;
  EXPECT_EQ(shown(served.output).size(), packageNames().size() + 1);
  const std::string json = " --json --no-summary" + common;
  const CommandResult localJson =
      fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --db " + database() + json + packages);
  const CommandResult servedJson = fixtures::runCommand(
      std::string(AMSCAN_TOOL) + " scan --server " + service_->socket() + json + packages);
  std::istringstream localLines(localJson.output);
  std::istringstream servedLines(servedJson.output);
  std::string l;
  std::string r;
  size_t count = 0;
  while (std::getline(localLines, l) && std::getline(servedLines, r)) {
    const nlohmann::json a = nlohmann::json::parse(l);
    const nlohmann::json b = nlohmann::json::parse(r);
    SCOPED_TRACE(a["path"].get<std::string>());
    ++count;
    EXPECT_EQ(a["path"], b["path"]);
    EXPECT_EQ(a.value("error", ""), b.value("error", ""));
    if (a.contains("error")) continue;
    for (const char* field : {"request", "detected", "verdict"}) EXPECT_EQ(a[field], b[field]);
    for (const char* field : {"analysisStatus", "analysisReason", "complete"}) {
      EXPECT_EQ(a["analysis"][field], b["analysis"][field]) << field;
    }
  }
  EXPECT_EQ(count, packageNames().size());
  EXPECT_FALSE(std::getline(servedLines, r));

  // The SARIF log is the scan's whole, but for the time the run took.
  const auto sarif = [&](const std::string& source) {
    const CommandResult run = fixtures::runCommand(std::string(AMSCAN_TOOL) + " scan --sarif" +
                                                   common + source + " " + packages);
    nlohmann::json log = nlohmann::json::parse(run.output);
    log["runs"][0]["invocations"][0]["properties"].erase("elapsedSeconds");
    return log;
  };
  const nlohmann::json localSarif = sarif("--db " + database());
  EXPECT_EQ(sarif("--server " + service_->socket()), localSarif);
  EXPECT_EQ(localSarif["runs"][0]["results"].size(), 2u) << localSarif;
}

// Chunks larger than a read go to the package straight from the socket, each taking only its
// own bytes: the chunks after it and the end of the stream are read as they come.
TEST_F(ServeTool, LargeChunksOfAStreamArriveWhole) {
  // The package with a zip comment of 65000 bytes, which the reader takes as any archive's.
  std::string big = fixtures::readFile(package("flashlight.apk"));
  ASSERT_EQ(big.compare(big.size() - 22, 4, "PK\x05\x06"), 0);
  ASSERT_EQ(big.substr(big.size() - 2), "\0\0"s);
  constexpr uint16_t kComment = 65000;
  big[big.size() - 2] = static_cast<char>(kComment & 0xff);
  big[big.size() - 1] = static_cast<char>(kComment >> 8);
  big.append(kComment, 'x');
  Service service(*dir_, "large", database(), false, {"--max-stream-bytes", "1000000"});
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string found = "stream: Android.Trojan.AdPayload.A FOUND\0"s;
  EXPECT_EQ(service.send("zINSTREAM\0"s + stream(big)), found);
  const size_t first = 66000;
  const std::string chunks = bigEndian(first) + big.substr(0, first) + bigEndian(10) +
                             big.substr(first, 10) +
                             bigEndian(static_cast<uint32_t>(big.size() - first - 10)) +
                             big.substr(first + 10) + bigEndian(0);
  EXPECT_EQ(service.send("zINSTREAM\0"s + chunks), found);

  // An archive of 300 kB in chunks of 200 kB, 10 bytes and the rest: the service reads the same
  // archive as from its file.
  const fixtures::Bytes archive = fixtures::ZipBuilder()
                                      .addStored("assets/big.bin", fixtures::Bytes(300000, 7))
                                      .addStored("assets/small.txt", "small")
                                      .build();
  const std::string bytes(archive.begin(), archive.end());
  const std::string path = dir_->file("big.zip");
  ASSERT_TRUE(fixtures::writeFile(path, bytes));
  const size_t large = 200000;
  const std::string json = service.send(
      "zJSCAN INSTREAM\0"s + bigEndian(large) + bytes.substr(0, large) + bigEndian(10) +
      bytes.substr(large, 10) + bigEndian(static_cast<uint32_t>(bytes.size() - large - 10)) +
      bytes.substr(large + 10) + bigEndian(0));
  EXPECT_EQ(json.find("package-not-opened"), std::string::npos) << json;
  const CommandResult local = fixtures::runCommand(
      std::string(AMSCAN_TOOL) + " scan --json --no-summary --db " + database() + " " + path);
  EXPECT_EQ(nlohmann::json::parse(json.substr(0, json.size() - 1))["analysis"]["analysisStatus"],
            nlohmann::json::parse(local.output)["analysis"]["analysisStatus"])
      << json << local.output;
  EXPECT_EQ(service.stop(), 0) << service.log();
}

struct MalformedCase {
  const char* what;
  std::string bytes;
  bool endSending;
  std::string reply;  // empty: the connection closes with no reply
};

TEST_F(ServeTool, MalformedCommandsGetTheirReplyAndTheServiceGoesOn) {
  const MalformedCase cases[] = {
      {"no terminator, then close", "zPING", true, ""},
      {"a chunk longer than the rest", "zINSTREAM\0"s + bigEndian(1000) + "abc", true, ""},
      {"a zero-length stream", "zINSTREAM\0"s + bigEndian(0), false,
       "stream: package not opened ERROR\0"s},
      {"a stream over the limit", "zINSTREAM\0"s + bigEndian(kMaxStreamBytes + 1) + "abc", false,
       "INSTREAM size limit exceeded. ERROR\0"s},
      {"a stream over the limit in two chunks",
       "zINSTREAM\0"s + bigEndian(kMaxStreamBytes) + std::string(kMaxStreamBytes, 'x') +
           bigEndian(1) + "x",
       false, "INSTREAM size limit exceeded. ERROR\0"s},
      {"an unknown command", "zSCANX /etc\0"s, false, "UNKNOWN COMMAND\0"s},
      {"a NUL inside a z command", "zPI\0NG\0"s, false, "UNKNOWN COMMAND\0"s},
      {"a NUL inside an n command", "nPI\0NG\n"s, false, "UNKNOWN COMMAND\n"},
      {"INSTREAM without its prefix", "INSTREAM\n", false, "UNKNOWN COMMAND\n"},
      {"FILDES with no descriptor", "zFILDES\0x"s, false, "fd: no descriptor was passed ERROR\0"s},
      {"END outside a session", "zEND\0"s, false, ""},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_->send(c.bytes, c.endSending), c.reply);
    EXPECT_EQ(service_->send("zPING\0"s), "PONG\0"s);
  }
  // A command of 1 MB: refused after the first kilobyte and closed, before all of it is sent.
  const std::string reply = service_->send("z" + std::string(1 << 20, 'A') + "\0"s);
  EXPECT_TRUE(reply.empty() || reply == "COMMAND READ TIMED OUT OR TOO LONG ERROR\n") << reply;
  EXPECT_EQ(service_->send("zPING\0"s), "PONG\0"s);
}

// A thousand clients that hold connections open without a whole command do not hold up PING.
TEST_F(ServeTool, StalledAndIdleClientsDoNotHoldUpPing) {
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service_->socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Most send nothing; some half a command; some stall inside a stream.
    const std::string half = i % 10 == 0 ? "zPIN" : i % 10 == 1 ? "zINSTREAM\0\0\0\1\0abc"s : "";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    held.push_back(fd);
  }
  EXPECT_EQ(service_->send("zPING\0"s), "PONG\0"s);
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(service_->send("zPING\0"s), "PONG\0"s);
}

// The connections STATS counts, its own included.
int connectionsOf(const Service& service) {
  const std::string stats = service.send("zSTATS\0"s);
  const size_t at = stats.find("CONNECTIONS: ");
  return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 13);
}

// The tool's client scans over one session it keeps, and when the service has closed that
// session (its idle time-out), over a new one: no scan fails for it.
TEST_F(ServeTool, TheClientKeepsOneSessionAndReplacesOneTheServiceClosed) {
  const Service idle(*dir_, "idle", database(), false, {"--idle-timeout", "1"});
  ASSERT_TRUE(idle.ready()) << idle.log();
  const ServerClient client(idle.socket());
  const auto scan = [&client](const std::string& path) {
    Outcome o;
    o.path = path;
    client.scanFile(path, o);
    EXPECT_EQ(o.error, "") << path;
    return o.detected ? o.result.text5 : o.complete ? "OK" : "incomplete";
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(scan(package("flashlight.apk")), "Android.Trojan.AdPayload.A");
    EXPECT_EQ(scan(package("notes.apk")), "OK");
  }
  EXPECT_EQ(connectionsOf(idle), 2);  // the session and STATS's own
  for (int i = 0; i < kReplySeconds * 10 && connectionsOf(idle) != 1; ++i) ::usleep(100 * 1000);
  ASSERT_EQ(connectionsOf(idle), 1) << "the idle session was not closed";
  EXPECT_EQ(scan(package("flashlight.apk")), "Android.Trojan.AdPayload.A");
  EXPECT_EQ(connectionsOf(idle), 2);
}

// A reload loads beside the database in use; one that does not load keeps it and says so.
TEST_F(ServeTool, AFailedReloadKeepsTheDatabaseAndSaysSo) {
  const std::string copy = dir_->file("reloaded.amf");
  ASSERT_TRUE(fixtures::writeFile(copy, fixtures::readFile(database())));
  Service service(*dir_, "reload", copy, false, {"--watch-seconds", "0"});
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string flashlight =
      "zINSTREAM\0"s + stream(fixtures::readFile(package("flashlight.apk")));
  ASSERT_TRUE(fixtures::writeFile(copy + ".new", "not a database"));
  ASSERT_EQ(::rename((copy + ".new").c_str(), copy.c_str()), 0);
  EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  std::string stats;
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    stats = service.send("zSTATS\0"s);
    if (stats.find("RELOADS: 0 failed 1\n") != std::string::npos) break;
    ::usleep(100 * 1000);
  }
  EXPECT_NE(stats.find("RELOADS: 0 failed 1\nLAST-FAILED-RELOAD: "), std::string::npos) << stats;
  EXPECT_EQ(service.send(flashlight), "stream: Android.Trojan.AdPayload.A FOUND\0"s);

  ASSERT_TRUE(fixtures::writeFile(copy, fixtures::readFile(database())));
  EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    stats = service.send("zSTATS\0"s);
    if (stats.find("RELOADS: 1 failed 1") != std::string::npos) break;
    ::usleep(100 * 1000);
  }
  EXPECT_NE(stats.find("RELOADS: 1 failed 1"), std::string::npos) << stats;
  EXPECT_EQ(service.send(flashlight), "stream: Android.Trojan.AdPayload.A FOUND\0"s);
  EXPECT_EQ(service.stop(), 0) << service.log();
  const std::string log = service.log();
  EXPECT_NE(log.find("the reload failed, the database loaded before stays in use"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("scan peer="), std::string::npos) << log;
}

// STATS once its RELOADS line holds `wanted`, or the last STATS after the wait.
std::string statsOnceReloads(const Service& service, const std::string& wanted) {
  std::string stats;
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    stats = service.send("zSTATS\0"s);
    if (stats.find("RELOADS: " + wanted) != std::string::npos) break;
    ::usleep(100 * 1000);
  }
  return stats;
}

// Under --trusted the database must carry a signature by a trusted key at the start and at every
// reload (one without any only with --allow-unsigned): a reload of a file whose signature fails,
// or that has none, keeps the database in use and says why.
TEST_F(ServeTool, TrustedKeysRefuseADatabaseAndAReloadThatAreNotSigned) {
  const std::string key = dir_->file("publisher");
  ASSERT_EQ(fixtures::runCommand(std::string(AMSCAN_TOOL) + " key generate --private " + key +
                                 ".pem --public " + key + ".pub")
                .exitCode,
            0);
  const std::string unsignedCopy = dir_->file("unsigned.amf");
  ASSERT_TRUE(fixtures::writeFile(unsignedCopy, fixtures::readFile(database())));
  Service refused(*dir_, "unsigned", unsignedCopy, false, {"--trusted", key + ".pub"});
  EXPECT_EQ(refused.stop(), 2);
  EXPECT_NE(refused.log().find(unsignedCopy + " is refused: it has no signature file"),
            std::string::npos)
      << refused.log();
  Service allowed(*dir_, "allowed", unsignedCopy, false,
                  {"--trusted", key + ".pub", "--allow-unsigned"});
  EXPECT_TRUE(allowed.ready()) << allowed.log();
  EXPECT_EQ(allowed.stop(), 0);

  const std::string db = dir_->file("signed.amf");
  const std::string good = fixtures::readFile(database());
  const std::string sign = std::string(AMSCAN_TOOL) + " db sign " + db + " --key " + key + ".pem";
  ASSERT_TRUE(fixtures::writeFile(db, good));
  ASSERT_EQ(fixtures::runCommand(sign).exitCode, 0);
  Service service(*dir_, "trusted", db, false, {"--trusted", key + ".pub", "--watch-seconds", "0"});
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string flashlight =
      "zINSTREAM\0"s + stream(fixtures::readFile(package("flashlight.apk")));
  // A reserved header byte changed: only the signature notices.
  std::string damaged = good;
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  ASSERT_TRUE(fixtures::writeFile(db, damaged));
  EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  std::string stats = statsOnceReloads(service, "0 failed 1");
  EXPECT_NE(stats.find("RELOADS: 0 failed 1\nLAST-FAILED-RELOAD: " + db +
                       " is refused by its signature file " + db + ".sig"),
            std::string::npos)
      << stats;
  EXPECT_EQ(service.send(flashlight), "stream: Android.Trojan.AdPayload.A FOUND\0"s);

  ASSERT_TRUE(fixtures::writeFile(db, good));
  ASSERT_EQ(::unlink((db + ".sig").c_str()), 0);
  EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  stats = statsOnceReloads(service, "0 failed 2");
  EXPECT_NE(stats.find("LAST-FAILED-RELOAD: " + db + " is refused: it has no signature file"),
            std::string::npos)
      << stats;
  EXPECT_EQ(service.send(flashlight), "stream: Android.Trojan.AdPayload.A FOUND\0"s);

  ASSERT_EQ(fixtures::runCommand(sign).exitCode, 0);
  EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  EXPECT_NE(statsOnceReloads(service, "1 failed 2").find("RELOADS: 1 failed 2"), std::string::npos);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// The descriptors the process `pid` holds.
size_t openDescriptors(pid_t pid) {
  const CommandResult listed =
      fixtures::runCommand("ls /proc/" + std::to_string(pid) + "/fd | wc -l");
  return static_cast<size_t>(std::stoul(listed.output));
}

// Clients scanning while the database is replaced and reloaded again and again: every reply is
// the verdict, and the service holds no more descriptors afterwards than before.
TEST_F(ServeTool, ScansDuringReloadsGetTheirVerdicts) {
  const std::string served = dir_->file("busy.amf");
  const std::string original = fixtures::readFile(database());
  ASSERT_TRUE(fixtures::writeFile(served, original));
  Service service(*dir_, "busy", served, false, {"--watch-seconds", "0"});
  ASSERT_TRUE(service.ready()) << service.log();
  const size_t before = openDescriptors(service.pid());
  const std::string request =
      "zINSTREAM\0"s + stream(fixtures::readFile(package("flashlight.apk")));
  constexpr int kClients = 4;
  constexpr int kScans = 40;
  std::vector<std::thread> clients;
  std::vector<int> wrong(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&service, &request, &wrong, c] {
      for (int i = 0; i < kScans; ++i) {
        if (service.send(request) != "stream: Android.Trojan.AdPayload.A FOUND\0"s) ++wrong[c];
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const std::string next = served + ".next";
    ASSERT_TRUE(fixtures::writeFile(next, original));
    ASSERT_EQ(::rename(next.c_str(), served.c_str()), 0);
    EXPECT_EQ(service.send("zRELOAD\0"s), "RELOADING\0"s);
  }
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], 0) << "client " << c;
  EXPECT_EQ(service.send("zPING\0"s), "PONG\0"s);
  // The reloads that were asked for end; then the old databases and the connections are gone.
  std::string stats;
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    stats = service.send("zSTATS\0"s);
    if (stats.find("\nRELOADS: 0 ") == std::string::npos &&
        openDescriptors(service.pid()) == before) {
      break;
    }
    ::usleep(100 * 1000);
  }
  EXPECT_EQ(stats.find("\nRELOADS: 0 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" failed 0\n"), std::string::npos) << stats;
  EXPECT_EQ(openDescriptors(service.pid()), before);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// `db create` writes beside and renames over: the service sees another file and loads it.
// The index cache of a service is kept beside its socket: written at the first load, and the
// next service of the same file starts from it.
TEST_F(ServeTool, TheIndexCacheIsKeptBesideTheSocket) {
  const std::string cache = dir_->file("index-cache");
  for (int run = 0; run < 2; ++run) {
    Service service(*dir_, "cached", database(), false, {});
    ASSERT_TRUE(service.ready()) << service.log();
    EXPECT_EQ(service.send("zPING\0"s), "PONG\0"s);
    EXPECT_EQ(service.stop(), 0) << service.log();
    DIR* folder = ::opendir(cache.c_str());
    ASSERT_NE(folder, nullptr) << "run " << run;
    int files = 0;
    while (const dirent* entry = ::readdir(folder)) {
      files += std::string_view(entry->d_name).ends_with(".cache") ? 1 : 0;
    }
    ::closedir(folder);
    EXPECT_EQ(files, 1) << "run " << run;
  }
}

TEST_F(ServeTool, AReplacedDatabaseFileIsLoaded) {
  const std::string served = dir_->file("watched.amf");
  ASSERT_TRUE(fixtures::writeFile(served, fixtures::readFile(database())));
  Service service(*dir_, "watched", served, false, {"--watch-seconds", "1"});
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string fresh = dir_->file("fresh.amf");
  const CommandResult created =
      fixtures::runCommand(std::string(AMSCAN_TOOL) + " db create " + fresh + " " +
                           AMSCAN_SOURCE_ROOT + "/samples/demo-rules.json");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  ASSERT_EQ(::rename(fresh.c_str(), served.c_str()), 0);
  std::string stats;
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    stats = service.send("zSTATS\0"s);
    if (stats.find("RELOADS: 1 failed 0") != std::string::npos) break;
    ::usleep(100 * 1000);
  }
  EXPECT_NE(stats.find("RELOADS: 1 failed 0"), std::string::npos) << stats;
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_NE(service.log().find("the database file changed: reloading"), std::string::npos)
      << service.log();
}

TEST_F(ServeTool, ConnectionsPastTheBoundAreRefusedAtOnce) {
  Service service(*dir_, "bounded", database(), false, {"--max-connections", "3"});
  ASSERT_TRUE(service.ready()) << service.log();
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service.socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    held.push_back(fd);
  }
  EXPECT_EQ(service.send("zPING\0"s), "MAX CONNECTIONS EXCEEDED ERROR\n");
  ::close(held.back());
  held.pop_back();
  // The closed one leaves room as soon as the service has seen it close.
  std::string reply;
  for (int i = 0; i < kReplySeconds * 10 && reply != "PONG\0"s; ++i) {
    reply = service.send("zPING\0"s);
    if (reply != "PONG\0"s) ::usleep(100 * 1000);
  }
  EXPECT_EQ(reply, "PONG\0"s);
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// A loopback port nothing listens on now (the kernel's choice, released at once).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The value of the sample `name` (labels included) in a Prometheus exposition; "" when absent.
std::string sample(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// The metrics, fetched with curl as Prometheus would, count what was scanned and found, say which
// database serves, and count the reloads; only GET /metrics is served.
TEST_F(ServeTool, MetricsCountTheScansOnALoopbackAddress) {
  const std::string address = "127.0.0.1:" + std::to_string(freePort());
  const Service measured(*dir_, "measured", database(), false, {"--metrics", address});
  ASSERT_TRUE(measured.ready()) << measured.log();
  const std::string flashlight = fixtures::readFile(package("flashlight.apk"));
  EXPECT_EQ(measured.send("zINSTREAM\0"s + stream(flashlight)),
            "stream: Android.Trojan.AdPayload.A FOUND\0"s);
  EXPECT_EQ(measured.send("zINSTREAM\0"s + stream("not a package")).find("ERROR"),
            std::string("stream: package not opened ").size());
  EXPECT_EQ(measured.send("zRELOAD\0"s), "RELOADING\0"s);
  const std::string curl = "curl -s --max-time 30 http://" + address;
  std::string metrics;
  for (int i = 0; i < kReplySeconds * 10; ++i) {
    metrics = fixtures::runCommand(curl + "/metrics").output;
    if (sample(metrics, "amscan_reloads_total") == "1") break;
    ::usleep(100 * 1000);
  }
  const std::string version = measured.send("zVERSION\0"s);
  const std::string dataVersion = version.substr(version.find('/') + 1, 8);
  const std::pair<std::string, std::string> expected[] = {
      {"amscan_scans_total", "2"},
      {"amscan_scans_failed_total", "0"},
      {"amscan_scans_incomplete_total", "1"},
      {"amscan_detections_total{record_id=\"1001\"}", "1"},
      {"amscan_analysis_notes_total{code=\"package-not-opened\"}", "1"},
      {"amscan_scan_duration_seconds_bucket{le=\"+Inf\"}", "2"},
      {"amscan_scan_duration_seconds_count", "2"},
      {"amscan_database_version", dataVersion},
      {"amscan_database_records", "3"},
      {"amscan_reloads_total", "1"},
      {"amscan_reloads_failed_total", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(sample(metrics, name), value) << name;
  EXPECT_NE(metrics.find("# TYPE amscan_scan_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(sample(metrics, "amscan_database_age_seconds"), "");
  EXPECT_EQ(fixtures::runCommand(curl + "/other -o /dev/null -w %{http_code}").output, "404");
  for (const char* refused : {"0.0.0.0:9090", "10.0.0.1:9090", "localhost:9090", "127.0.0.1"}) {
    SCOPED_TRACE(refused);
    const CommandResult run =
        fixtures::runCommand(std::string(AMSCAN_TOOL) + " serve --db " + database() + " --socket " +
                             dir_->file("metrics.sock") + " --metrics " + refused);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("--metrics takes a loopback address and a port"), std::string::npos)
        << run.output;
  }
}

TEST_F(ServeTool, TcpTakesOnlyALoopbackAddress) {
  for (const char* address : {"0.0.0.0:3310", "192.168.1.1:3310", "localhost:3310", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    const CommandResult run =
        fixtures::runCommand(std::string(AMSCAN_TOOL) + " serve --db " + database() + " --socket " +
                             dir_->file("tcp.sock") + " --tcp " + address);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("--tcp takes a loopback address and a port"), std::string::npos)
        << run.output;
    struct stat info {};
    EXPECT_NE(::stat(dir_->file("tcp.sock").c_str(), &info), 0);  // the socket file went too
  }
}

TEST_F(ServeTool, AnInheritedSocketIsServed) {
  Service service(*dir_, "activated", database(), true);
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string notes = fixtures::readFile(package("notes.apk"));
  EXPECT_EQ(service.send("zINSTREAM\0"s + stream(notes)), "stream: OK\0"s);
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_NE(service.log().find("listening on the inherited socket 3"), std::string::npos)
      << service.log();
}

}  // namespace
}  // namespace kiln
