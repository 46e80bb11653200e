// The exit statuses of the amscan tool, the convention of command-line virus scanners.
#ifndef AMSCAN_CLI_EXIT_STATUS_H_
#define AMSCAN_CLI_EXIT_STATUS_H_

namespace kiln {

inline constexpr int kExitClean = 0;     // nothing detected, every command succeeded
inline constexpr int kExitDetected = 1;  // at least one package was detected
inline constexpr int kExitError = 2;     // a package, the database or an argument could not be used

}  // namespace kiln

#endif  // AMSCAN_CLI_EXIT_STATUS_H_
