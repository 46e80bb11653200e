// amscan: scans Android packages against an amscanner malware-feature database, and manages
// databases, from the shell.
//
// The settings of the library come from two places, and this file is the one that reads both:
// the AMSCAN_* environment variables (engine/scan_settings.h) and the command line. A flag given
// wins over its variable. Nothing is handed on through the environment.
#include "cli/command_line.h"
#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/publish_commands.h"
#include "cli/rules_coverage.h"
#include "cli/rules_import.h"
#include "cli/scan_command.h"
#include "cli/serve_command.h"
#include "engine/scan_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* environmentValue(const char* name) { return std::getenv(name); }

// The pass phrase on the first line of the file at `path` (its line end not part of it) into
// `phrase`, which is left alone on failure; what follows the first line is never read. A regular
// file that others may read gets a warning: it holds a secret. Never echoes it. A pipe is fine
// (--passphrase-file <(command)).
bool readPassphraseFile(const std::string& path, std::string& phrase) {
  constexpr size_t kMostBytes = 4096;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "amscan: cannot open the pass phrase file " << path << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0044) != 0) {
    std::cerr << "amscan: warning: the pass phrase file " << path
              << " may be read by other users (chmod 600 it)\n";
  }
  std::string read;
  char c = 0;
  ssize_t n = 0;
  while (read.size() <= kMostBytes && (n = ::read(fd, &c, 1)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || c == '\n') break;
    read += c;
  }
  const bool failed = n < 0;
  ::close(fd);
  if (failed) {
    std::cerr << "amscan: cannot read the pass phrase file " << path << "\n";
    return false;
  }
  if (read.size() > kMostBytes) {
    std::cerr << "amscan: the first line of the pass phrase file " << path << " is too long\n";
    return false;
  }
  if (!read.empty() && read.back() == '\r') read.pop_back();
  if (read.empty()) {
    std::cerr << "amscan: the pass phrase file " << path << " is empty\n";
    return false;
  }
  phrase = std::move(read);
  return true;
}

// The index cache of scan: the directory named by --index-cache, else by AMSCAN_INDEX_CACHE
// (`fromSettings`), else the user's cache directory; none when neither $XDG_CACHE_HOME nor $HOME
// is an absolute path.
std::string indexCacheDirectory(const std::string& named, const std::string& fromSettings) {
  if (!named.empty()) return named;
  if (!fromSettings.empty()) return fromSettings;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/amscan";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/amscan";
  return "";
}

// The index cache of serve: the directory named by --index-cache, else by AMSCAN_INDEX_CACHE,
// else "index-cache" beside the Unix socket (none when it serves only TCP).
std::string serveIndexCacheDirectory(const std::string& named, const std::string& fromSettings,
                                     const kiln::ServeOptions& serve) {
  if (!named.empty()) return named;
  if (!fromSettings.empty()) return fromSettings;
  if (serve.socketPath.empty()) return "";
  const size_t slash = serve.socketPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : serve.socketPath.substr(0, slash);
  return (folder.empty() ? std::string("/") : folder) + "/index-cache";
}

int run(int argc, char** argv) {
  kiln::CommandLine line;
  CLI::App& app = line.app();
  if (const std::string unknown = kiln::unknownCommand(app, argc, argv); !unknown.empty()) {
    std::cerr << "amscan: " << unknown << "\n";
    return kiln::kExitError;
  }
  // The environment first, so that the flags parsed next replace what it set.
  kiln::applySettings(environmentValue, line.settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "amscan: " << kiln::describeParseError(app, e) << " (see amscan --help)\n";
    return kiln::kExitError;
  }

  if (line.helpCommand->parsed()) return kiln::printHelp(app, line.helpTopic, std::cout, std::cerr);
  if (!line.passphraseFile.empty() &&
      !readPassphraseFile(line.passphraseFile, line.settings.passphrase)) {
    return kiln::kExitError;
  }
  const std::string& phrase = line.settings.passphrase;

  if (line.scanCommand->parsed()) {
    if (!line.scanTrusted.empty() &&
        !kiln::readTrustedKeyFiles(line.scanTrusted, line.settings.trustedKeys, std::cerr)) {
      return kiln::kExitError;
    }
    line.settings.trustedKeys.signedFilesOnly = !line.allowUnsigned;
    line.settings.indexCacheDirectory =
        line.noIndexCache ? std::string()
                          : indexCacheDirectory(line.indexCache, line.settings.indexCacheDirectory);
    line.scan.scanOptions = line.settings;
    return kiln::runScan(line.scan);
  }
  if (line.rulesTestCommand->parsed()) {
    line.rulesTest.scanOptions = line.settings;
    return kiln::runScan(line.rulesTest);
  }
  if (line.coverageCommand->parsed()) {
    line.coverage.scan.scanOptions = line.settings;
    return kiln::runCoverage(line.coverage);
  }
  if (line.featuresCommand->parsed()) {
    line.features.apk = line.settings.apk;
    return kiln::runFeatures(line.features, std::cout, std::cerr);
  }
  if (line.importCommand->parsed()) {
    return kiln::runRulesImport(line.importInput, line.importOutput, line.importOptions, std::cout,
                                std::cerr);
  }
  if (line.serveCommand->parsed()) {
    line.serve.scanner = kiln::scannerOptions(line.settings);
    if (!line.serveNoIndexCache) {
      line.serve.scanner.indexCacheDirectory = serveIndexCacheDirectory(
          line.serveIndexCache, line.settings.indexCacheDirectory, line.serve);
    }
    line.serve.inheritedSockets =
        kiln::inheritedSockets(environmentValue("LISTEN_PID"), environmentValue("LISTEN_FDS"));
    return kiln::runServe(line.serve, std::cerr);
  }
  if (line.info->parsed()) return kiln::runDbInfo(line.dbPath, phrase, std::cout, std::cerr);
  if (line.dump->parsed()) {
    return kiln::runDbDump(line.dbPath, phrase, line.dumpFormat, std::cout, std::cerr);
  }
  if (line.create->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, true, line.strictRules, phrase,
                            line.updateOptions(), std::cout, std::cerr);
  }
  if (line.update->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, false, line.strictRules, phrase,
                            line.updateOptions(), std::cout, std::cerr);
  }
  if (line.sign->parsed()) {
    return kiln::runDbSign(line.dbPath, line.keyPath, phrase, std::cout, std::cerr);
  }
  if (line.verify->parsed()) {
    return kiln::runDbVerify(line.dbPath, line.trustedPaths, std::cout, std::cerr);
  }
  if (line.generate->parsed()) {
    return kiln::runKeyGenerate(line.privatePath, line.publicPath, std::cout, std::cerr);
  }
  if (line.write->parsed()) {
    return kiln::runPacketsWrite(line.rulesPath, line.serverInfoPath, line.listPath,
                                 line.signKeyPath, std::cout, std::cerr);
  }
  return kiln::kExitError;
}

}  // namespace

// CLI11 reports misuse by exceptions; everything past parsing returns codes. Anything else that
// escapes (memory exhausted) ends the tool with one line and status 2. Writes to a closed pipe
// fail with EPIPE instead of killing the tool, so that every command checks its output and a
// reader that stopped early (| head) ends it quietly; a failed write is status 2.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int status = kiln::kExitError;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "amscan: " << e.what() << "\n";
    status = kiln::kExitError;
  }
  const int output = kiln::finishStandardOutput();
  return output != kiln::kExitClean ? output : status;
}
