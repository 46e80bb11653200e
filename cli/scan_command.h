// `amscan scan`: scans package files, split bundles and directories of packages against one
// database with one initialised Scanner shared by a pool of threads, and prints one result per
// package in path order, then a summary. Returns the tool's exit status (exit_status.h).
#ifndef AMSCAN_CLI_SCAN_COMMAND_H_
#define AMSCAN_CLI_SCAN_COMMAND_H_

#include "cli/output_format.h"
#include "cli/package_walk.h"
#include "cli/scan_output.h"
#include "engine/scan_options.h"
#include "engine/scanner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiln {

struct ScanCommandOptions {
  std::string databasePath;
  std::string serverSocket;  // scan through the `amscan serve` listening here instead (no database)
  ScanOptions scanOptions;   // the Scanner's settings: reading limits, strict reading, pass phrase
  std::string rulesFile;     // `rules test`: scan against this rule file instead of a database
  bool strictRules = false;  // `rules test`: a rule that cannot match as written is an error
  std::vector<std::string> paths;  // package files, bundles, directories; "-" the standard input
  std::string filesFrom;           // a file listing more paths; "-" the standard input
  bool nulSeparated = false;       // the list is separated by NUL bytes instead of newlines
  WalkOptions walk;
  unsigned jobs = 0;  // 0: the number of cores
  OutputFormat format = OutputFormat::kText;
  bool quiet = false;         // print nothing but errors
  bool noProgress = false;    // no progress line on standard error
  bool detectedOnly = false;  // print only detections and errors (and the summary)
  bool noSummary = false;
  bool failIncomplete = false;  // an incomplete analysis exits with kExitError
  bool explain = false;         // every matching record and the features that decided it
  // `rules coverage` (scanCorpus): every outcome kept with every record it matched and the cost
  // of each kind, none printed.
  bool collectOnly = false;
  // Overrides of the request, for a single package only.
  std::optional<std::string> packageName;
  std::optional<int32_t> versionCode;
  std::optional<std::string> certMd5;
};

// The paths of a list file: one per line, or separated by NUL bytes with `nulSeparated`; empty
// entries are skipped. False with one line in `error` when the file cannot be read.
bool readPathList(const std::string& source, bool nulSeparated, std::vector<std::string>& paths,
                  std::string& error);

// From this call on, a first SIGINT or SIGTERM stops the scans (the packages in hand are
// finished, for at most half a second, and what was scanned is reported); a second one ends the
// process at once, as the signal does by default. Called by runScan and scanCorpus; a command
// that does more before them calls it first.
void catchStopSignals();

// What scanCorpus found.
struct CorpusScan {
  // In path order. After a stop signal, only the packages finished before the first one not
  // finished.
  std::vector<Outcome> outcomes;
  size_t notScanned = 0;  // the packages a stop left out
  int signal = 0;         // the stop signal (SIGINT, SIGTERM); 0 when the scan ran to its end
  double elapsedSeconds = 0;
};

// The scan of runScan over `packages` against `scanner`, which holds its database: the same
// threads (options.jobs, 0 for the cores), bundles, standard input and stop signals, and the
// progress line on a terminal (unless options.noProgress), with nothing printed. Each outcome
// holds the positions of every record that matched (Outcome::matched) and the cost of each kind
// (Outcome::kindCosts). `scanner` must outlive the process when signal is set: a worker still
// busy after a stop is left running.
CorpusScan scanCorpus(const ScanCommandOptions& options, const Scanner& scanner,
                      std::vector<PackagePath> packages);

// kExitClean when nothing was detected; kExitDetected when something was; kExitError when the
// database, an argument or a package could not be used (or, with failIncomplete, a package was
// not fully analysed); kExitError wins over kExitDetected. Results go to standard output,
// warnings and progress to standard error.
int runScan(const ScanCommandOptions& options);

}  // namespace kiln

#endif  // AMSCAN_CLI_SCAN_COMMAND_H_
