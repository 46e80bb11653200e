// `amscan scan`: scans package files and directories of packages against one database with one
// initialised Scanner shared by a pool of threads, and prints one result per package in path
// order, then a summary. Returns the tool's exit status (exit_status.h).
#ifndef AMSCAN_CLI_SCAN_COMMAND_H_
#define AMSCAN_CLI_SCAN_COMMAND_H_

#include "engine/scan_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiln {

struct ScanCommandOptions {
  std::string databasePath;
  ScanOptions scanOptions;  // the Scanner's settings: reading limits, strict reading, pass phrase
  std::vector<std::string> paths;  // package files, or directories searched for *.apk
  unsigned jobs = 0;               // 0: the number of cores
  bool json = false;
  bool quiet = false;           // no progress line
  bool failIncomplete = false;  // an incomplete analysis exits with kExitError
  // Overrides of the request, for a single package only.
  std::optional<std::string> packageName;
  std::optional<int32_t> versionCode;
  std::optional<std::string> certMd5;
};

// The packages named by `paths`, sorted and without repeats: files as given, and every regular
// file ending in ".apk" under each directory, recursively. A path that does not exist is kept, so
// that its scan reports it.
std::vector<std::string> collectPackages(const std::vector<std::string>& paths);

// kExitClean when nothing was detected; kExitDetected when something was; kExitError when the
// database, an argument or a package could not be used (or, with failIncomplete, a package was
// not fully analysed). Results go to standard output, warnings and progress to standard error.
int runScan(const ScanCommandOptions& options);

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_COMMAND_H_
