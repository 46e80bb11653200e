// amscan: scans Android packages against an amscanner malware-feature database, and manages
// databases, from the shell.
//
// The settings of the library come from two places, and this file is the one that reads both:
// the AMSCAN_* environment variables (engine/scan_settings.h) and the command line. A flag given
// wins over its variable. Nothing is handed on through the environment.
#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/publish_commands.h"
#include "cli/scan_command.h"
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
#include <variant>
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

// One option per reading limit of ApkOptions, bound to its field of `apk`; the help shows the
// value `apk` holds now, the default.
void addLimitOptions(CLI::App& command, kiln::ApkOptions& apk) {
  for (const kiln::ApkLimit& limit : kiln::apkLimits()) {
    const std::string help =
        std::string(limit.meaning) + "; environment: " + kiln::limitVariable(limit);
    // The flag takes what the variable takes: decimal digits that fit (CLI11 alone would read
    // an empty value as 0).
    const auto decimal = [&limit](const std::string& text) -> std::string {
      kiln::ApkOptions scratch;
      return kiln::setApkLimit(scratch, limit, text) ? "" : "not a number of the limit's range";
    };
    std::visit(
        [&](auto member) {
          command.add_option("--" + std::string(limit.name), apk.*member, help)
              ->capture_default_str()
              ->check(decimal, "", "")
              ->type_name("N");
        },
        limit.field);
  }
}

int run(int argc, char** argv) {
  CLI::App app{
      "amscan: scans Android packages (APK files) against an enciphered malware-feature "
      "database, and manages databases.\n"
      "Exit status: 0 nothing detected, 1 something detected, 2 a package, the database or an "
      "argument could not be used.",
      "amscan"};
  app.require_subcommand(1);
  std::string passphraseFile;
  app.add_option("--passphrase-file", passphraseFile,
                 "Read the database pass phrase from FILE (one trailing newline stripped) "
                 "instead of AMSCAN_PASSPHRASE or the built-in default; it is never printed")
      ->type_name("FILE");

  // The settings at their defaults while the options are declared, so that --help shows those.
  kiln::ScanOptions settings;
  kiln::ScanCommandOptions scan;
  CLI::App* scanCommand = app.add_subcommand(
      "scan",
      "Scan packages: each FILE given, and every *.apk under each DIRECTORY (recursively). "
      "Results come in path order, one line (or JSON object) per package, then a summary");
  scanCommand->add_option("--db", scan.databasePath, "The database to scan against")
      ->required()
      ->type_name("FILE");
  scanCommand->add_option("PATH", scan.paths, "Package files and directories")->required();
  scanCommand->add_option("-j,--jobs", scan.jobs, "Threads scanning at once (default: cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  scanCommand->add_flag("--json", scan.json,
                        "One JSON object per package (request, verdict, analysis), then a summary");
  scanCommand->add_flag("-q,--quiet", scan.quiet, "No progress line on standard error");
  scanCommand->add_flag("--fail-incomplete", scan.failIncomplete,
                        "Exit with 2 when a package could not be fully analysed");
  scanCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                        "Read packages by the original reading rules (classes.dex only, DEX 035 "
                        "only, v1 signatures only), for databases tuned to them; environment: "
                        "AMSCAN_STRICT_FORMATS=1");
  addLimitOptions(*scanCommand, settings.apk);
  std::vector<std::string> scanTrusted;
  scanCommand
      ->add_option("--trusted", scanTrusted,
                   "Trusted publisher keys (PEM or 64 hex digits): refuse the database when its "
                   "FILE.sig is present and not a valid signature of one of them")
      ->type_name("FILE");
  scanCommand->add_option("--package", scan.packageName,
                          "Use this package name instead of the manifest's (one package only)");
  scanCommand->add_option("--version-code", scan.versionCode,
                          "Use this version code instead of the manifest's (one package only)");
  scanCommand->add_option("--cert-md5", scan.certMd5,
                          "Use this certificate digest instead of computing it (one package only)");

  CLI::App* db = app.add_subcommand("db", "Inspect and change database files");
  db->require_subcommand(1);
  std::string dbPath;
  std::string rulesPath;
  bool dumpJson = false;
  CLI::App* info = db->add_subcommand(
      "info",
      "Magic, format version, data version, number of records, and whether the body "
      "deciphers and decodes with the configured pass phrase");
  info->add_option("FILE", dbPath, "The database")->required();
  CLI::App* dump = db->add_subcommand(
      "dump", "Every record with its fields and its features in the server's text form");
  dump->add_option("FILE", dbPath, "The database")->required();
  dump->add_flag("--json", dumpJson, "Print the rule file that recreates the database");
  CLI::App* create = db->add_subcommand(
      "create", "Create a new database from a rule file (see samples/demo-rules.json)");
  create->add_option("FILE", dbPath, "The database to create; must not exist")->required();
  create->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  CLI::App* update = db->add_subcommand(
      "update", "Apply a rule file (add, replace or delete records by id) to a database");
  update->add_option("FILE", dbPath, "The database to update; must exist")->required();
  update->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  kiln::UpdateOptions updateOptions;
  double lockWaitSeconds = 30;
  for (CLI::App* command : {create, update}) {
    command
        ->add_option("--lock-wait", lockWaitSeconds,
                     "Seconds to wait for another update of the database to end (default 30)")
        ->check(CLI::Range(0.0, 86400.0))
        ->type_name("SECONDS");
  }

  std::string keyPath;
  std::vector<std::string> trustedPaths;
  CLI::App* sign = db->add_subcommand(
      "sign", "Write FILE.sig, the signature of the exact bytes of the database FILE and its data "
              "version with the private key K");
  sign->add_option("FILE", dbPath, "The database; must load with the pass phrase")->required();
  sign->add_option("--key", keyPath, "The private key (PEM)")->required()->type_name("K");
  CLI::App* verify = db->add_subcommand(
      "verify", "Check FILE.sig against the database FILE and the trusted public keys, and name "
                "the key that signed it");
  verify->add_option("FILE", dbPath, "The database")->required();
  verify->add_option("--trusted", trustedPaths, "Trusted public keys (PEM or 64 hex digits)")
      ->required()
      ->type_name("P");

  CLI::App* key = app.add_subcommand("key", "Publisher keys (Ed25519)");
  key->require_subcommand(1);
  std::string privatePath;
  std::string publicPath;
  CLI::App* generate = key->add_subcommand(
      "generate", "A new key pair: the private key (mode 0600) and the public key, as PEM files");
  generate->add_option("--private", privatePath, "The private key file; must not exist")
      ->required()
      ->type_name("K");
  generate->add_option("--public", publicPath, "The public key file; must not exist")
      ->required()
      ->type_name("P");

  CLI::App* packets = app.add_subcommand("packets", "The packets an update server sends");
  packets->require_subcommand(1);
  std::string serverInfoPath;
  std::string listPath;
  std::string signKeyPath;
  CLI::App* write = packets->add_subcommand(
      "write", "Write the \"vsi\" and \"vil\" packets of the rule file RULES; with --sign, the "
               "\"vsi\" carries the signature of the exact \"vil\" bytes and the data version");
  write->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  write->add_option("--server-info", serverInfoPath, "Where the \"vsi\" packet goes")
      ->required()
      ->type_name("OUT.vsi");
  write->add_option("--list", listPath, "Where the \"vil\" packet goes")
      ->required()
      ->type_name("OUT.vil");
  write->add_option("--sign", signKeyPath, "Sign with this private key (PEM)")->type_name("K");

  // The environment first, so that the flags parsed next replace what it set.
  kiln::applySettings(environmentValue, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "amscan: " << e.what() << " (see amscan --help)\n";
    return kiln::kExitError;
  }

  if (!passphraseFile.empty() && !readPassphraseFile(passphraseFile, settings.passphrase)) {
    return kiln::kExitError;
  }
  const std::string& phrase = settings.passphrase;

  if (scanCommand->parsed()) {
    if (!scanTrusted.empty() && !kiln::readTrustedKeyFiles(scanTrusted, settings.trustedKeys,
                                                           std::cerr)) {
      return kiln::kExitError;
    }
    scan.scanOptions = settings;
    return kiln::runScan(scan);
  }
  if (info->parsed()) return kiln::runDbInfo(dbPath, phrase, std::cout, std::cerr);
  if (dump->parsed()) return kiln::runDbDump(dbPath, phrase, dumpJson, std::cout, std::cerr);
  updateOptions.lockWait =
      std::chrono::milliseconds(static_cast<int64_t>(lockWaitSeconds * 1000));
  if (create->parsed()) {
    return kiln::runDbApply(dbPath, rulesPath, true, phrase, updateOptions, std::cout, std::cerr);
  }
  if (update->parsed()) {
    return kiln::runDbApply(dbPath, rulesPath, false, phrase, updateOptions, std::cout, std::cerr);
  }
  if (sign->parsed()) return kiln::runDbSign(dbPath, keyPath, phrase, std::cout, std::cerr);
  if (verify->parsed()) return kiln::runDbVerify(dbPath, trustedPaths, std::cout, std::cerr);
  if (generate->parsed()) return kiln::runKeyGenerate(privatePath, publicPath, std::cout, std::cerr);
  if (write->parsed()) {
    return kiln::runPacketsWrite(rulesPath, serverInfoPath, listPath, signKeyPath, std::cout,
                                 std::cerr);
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
