// The exit statuses of the amscan tool, the convention of command-line virus scanners.
#ifndef AMSCAN_CLI_EXIT_STATUS_H_
#define AMSCAN_CLI_EXIT_STATUS_H_

namespace kiln {

inline constexpr int kExitClean = 0;     // nothing detected, every command succeeded
inline constexpr int kExitDetected = 1;  // at least one package was detected
inline constexpr int kExitError = 2;  // a package, the database or an argument could not be used,
                                      // or standard output could not be written
// A scan stopped by SIGINT or SIGTERM exits with this plus the signal: 130, 143, as a shell
// reports a command the signal ended.
inline constexpr int kExitSignalBase = 128;

}  // namespace kiln

#endif  // AMSCAN_CLI_EXIT_STATUS_H_
