// amscan: scans Android packages against an amscanner malware-feature database, and manages
// databases, from the shell.
#include "cli/command_line.h"
#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/scan_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Sets the pass phrase for this process only, from the first line of `path` (one trailing
// newline is not part of it). Never echoes it.
bool usePassphraseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "amscan: cannot open the pass phrase file " << path << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string phrase = text.str();
  if (!phrase.empty() && phrase.back() == '\n') phrase.pop_back();
  if (!phrase.empty() && phrase.back() == '\r') phrase.pop_back();
  if (phrase.empty()) {
    std::cerr << "amscan: the pass phrase file " << path << " is empty\n";
    return false;
  }
  return ::setenv("AMSCAN_PASSPHRASE", phrase.c_str(), 1) == 0;
}

int run(int argc, char** argv) {
  kiln::CommandLine line;
  CLI::App& app = line.app();
  if (const std::string unknown = kiln::unknownCommand(app, argc, argv); !unknown.empty()) {
    std::cerr << "amscan: " << unknown << "\n";
    return kiln::kExitError;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "amscan: " << e.what() << " (see amscan --help)\n";
    return kiln::kExitError;
  }

  if (line.helpCommand->parsed()) return kiln::printHelp(app, line.helpTopic, std::cout, std::cerr);
  if (!line.passphraseFile.empty() && !usePassphraseFile(line.passphraseFile)) {
    return kiln::kExitError;
  }
  if (line.strictFormats) ::setenv("AMSCAN_STRICT_FORMATS", "1", 1);

  if (line.scanCommand->parsed()) return kiln::runScan(line.scan);
  if (line.rulesTestCommand->parsed()) return kiln::runScan(line.rulesTest);
  if (line.info->parsed()) return kiln::runDbInfo(line.dbPath, std::cout, std::cerr);
  if (line.dump->parsed()) return kiln::runDbDump(line.dbPath, line.dumpJson, std::cout, std::cerr);
  if (line.create->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, true, std::cout, std::cerr);
  }
  if (line.update->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, false, std::cout, std::cerr);
  }
  return kiln::kExitError;
}

}  // namespace

// CLI11 reports misuse by exceptions; everything past parsing returns codes. Anything else that
// escapes (memory exhausted) ends the tool with one line and status 2.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "amscan: " << e.what() << "\n";
    return kiln::kExitError;
  }
}
