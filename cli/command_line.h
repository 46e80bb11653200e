// The command line of amscan: every command, its options and their help, the version text, and
// the checks CLI11 does not make (an unknown command or option is named, with the nearest known
// one; `help [COMMAND]`). One
// CommandLine per process, on the main thread.
#ifndef AMSCAN_CLI_COMMAND_LINE_H_
#define AMSCAN_CLI_COMMAND_LINE_H_

#include "cli/features_command.h"
#include "cli/output_format.h"
#include "cli/rules_coverage.h"
#include "cli/rules_import.h"
#include "cli/scan_command.h"
#include "cli/serve_command.h"
#include "cli/tool_version.h"
#include "database/malware_update.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

// What `amscan -V` (--version) prints: the tool's version and the library's, the inflater, the
// DEX versions read and the database format.
std::string versionText();

// The exit statuses of the tool as a whole, as `amscan --help` and the manual state them; each
// command's help states only its own (exit_status.h holds the values).
inline constexpr const char* kExitStatusText =
    "Exit status: 0 success, nothing detected; 1 scan or rules test detected a package; 2 a "
    "package, the database, a file or an argument could not be used (2 wins over 1); 130 or 143 "
    "a scan stopped by SIGINT or SIGTERM. Each command's help gives its own.";

struct CommandLine {
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  CLI::App& app() { return app_; }

  std::string passphraseFile;
  // The Scanner's settings, at their defaults while the options are declared so that --help
  // shows those; the environment and then the flags fill them.
  ScanOptions settings;
  ScanCommandOptions scan;
  ScanCommandOptions rulesTest;
  std::string dbPath;
  std::string rulesPath;
  OutputFormat dumpFormat = OutputFormat::kText;
  bool strictRules = false;
  double lockWaitSeconds = 30;
  UpdateLimits ruleLimits = localRuleFileLimits();  // of db create and db update
  // The update settings of db create and db update.
  UpdateOptions updateOptions() const;
  std::vector<std::string> helpTopic;
  std::vector<std::string> scanTrusted;
  bool allowUnsigned = false;      // scan --allow-unsigned: a database without FILE.sig is taken
  std::string indexCache;          // scan --index-cache DIRECTORY
  bool noIndexCache = false;       // scan --no-index-cache
  std::string serveIndexCache;     // serve --index-cache DIRECTORY
  bool serveNoIndexCache = false;  // serve --no-index-cache
  // The publisher's commands.
  std::string keyPath;
  std::vector<std::string> trustedPaths;
  std::string privatePath;
  std::string publicPath;
  std::string serverInfoPath;
  std::string listPath;
  std::string signKeyPath;

  CLI::App* scanCommand = nullptr;
  CLI::App* info = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* create = nullptr;
  CLI::App* update = nullptr;
  CLI::App* helpCommand = nullptr;
  CLI::App* rulesTestCommand = nullptr;
  CLI::App* sign = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* generate = nullptr;
  CLI::App* write = nullptr;
  FeaturesOptions features;
  CLI::App* featuresCommand = nullptr;
  ImportOptions importOptions;  // rules_import_command_line.cc
  std::string importFrom;
  std::string importInput;
  std::string importOutput;
  CLI::App* importCommand = nullptr;
  CoverageOptions coverage;  // rules_coverage_command_line.cc
  CLI::App* coverageCommand = nullptr;
  ServeOptions serve;  // serve_command_line.cc
  CLI::App* serveCommand = nullptr;

 private:
  void addScan();
  void addDb();
  void addRules();
  void addPublisher(CLI::App& db);
  void addServe();
  void addFeatures();
  void addImport(CLI::App& rules);
  void addCoverage(CLI::App& rules);
  void addWalkOptions(CLI::App& command, ScanCommandOptions& options);
  void setExitStatusFooters();
  CLI::App app_;
};

// Empty when the words in command position of `argv` name commands of `app`; otherwise the line
// to print, such as `unknown command "sacn" (did you mean "scan"? commands: scan, db, help; ...)`.
std::string unknownCommand(const CLI::App& app, int argc, char** argv);

// The line to print for a parse of `app` that failed with `error`: CLI11's text, and for an
// option no command on the way knows, the nearest one it does ("did you mean --max-depth?").
std::string describeParseError(const CLI::App& app, const CLI::ParseError& error);

// `amscan help [COMMAND...]`: the help of the command named (of the tool with none), its usage
// line naming the tool ("Usage: amscan db info ..."). kExitClean, or kExitError after naming an
// unknown command.
int printHelp(CLI::App& app, const std::vector<std::string>& topic, std::ostream& out,
              std::ostream& err);

}  // namespace kiln

#endif  // AMSCAN_CLI_COMMAND_LINE_H_
