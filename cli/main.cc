// amscan: scans Android packages against an amscanner malware-feature database, and manages
// databases, from the shell.
//
// The settings of the library come from two places, and this file is the one that reads both:
// the AMSCAN_* environment variables (engine/scan_settings.h) and the command line. A flag given
// wins over its variable. Nothing is handed on through the environment.
#include "cli/command_line.h"
#include "cli/db_commands.h"
#include "cli/exit_status.h"
#include "cli/publish_commands.h"
#include "cli/scan_command.h"
#include "engine/scan_settings.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* environmentValue(const char* name) { return std::getenv(name); }

// The pass phrase in the file at `path` (one trailing newline is not part of it) into `phrase`,
// which is left alone on failure. Never echoes it.
bool readPassphraseFile(const std::string& path, std::string& phrase) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "amscan: cannot open the pass phrase file " << path << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string read = text.str();
  if (!read.empty() && read.back() == '\n') read.pop_back();
  if (!read.empty() && read.back() == '\r') read.pop_back();
  if (read.empty()) {
    std::cerr << "amscan: the pass phrase file " << path << " is empty\n";
    return false;
  }
  phrase = std::move(read);
  return true;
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
    std::cerr << "amscan: " << e.what() << " (see amscan --help)\n";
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
    line.scan.scanOptions = line.settings;
    return kiln::runScan(line.scan);
  }
  if (line.rulesTestCommand->parsed()) {
    line.rulesTest.scanOptions = line.settings;
    return kiln::runScan(line.rulesTest);
  }
  if (line.info->parsed()) return kiln::runDbInfo(line.dbPath, phrase, std::cout, std::cerr);
  if (line.dump->parsed()) {
    return kiln::runDbDump(line.dbPath, phrase, line.dumpJson, std::cout, std::cerr);
  }
  if (line.create->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, true, line.strictRules, phrase, std::cout, std::cerr);
  }
  if (line.update->parsed()) {
    return kiln::runDbApply(line.dbPath, line.rulesPath, false, line.strictRules, phrase, std::cout, std::cerr);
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
// escapes (memory exhausted) ends the tool with one line and status 2.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "amscan: " << e.what() << "\n";
    return kiln::kExitError;
  }
}
