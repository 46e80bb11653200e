// ServerClient: `amscan scan --server SOCKET`, the tool as a client of a running `amscan serve`.
// Each package is handed over by descriptor (JSCAN FILDES over the Unix socket: the service reads
// the very file the tool opened, never a name), and the JSON the service answers with becomes the
// Outcome a local scan makes, so that the walk, the formats and the exit status stay the scan's.
//
// The service says less than a local scan knows: the request (name, version code, size,
// certificate digest), the verdict, and the analysis status with its reason, notes and signers;
// not the per-image report, the reading warnings, nor why a package that is no zip archive is
// none (the client reads that from the file it passed, in the local scan's words). The Outcome
// carries the service's analysis object in `served`, which the formatters print in place of the
// report.
//
// Keeps no connection: every scan is one connection of its own, so any number of threads may scan
// through one ServerClient at once.
#ifndef AMSCAN_CLI_SERVER_CLIENT_H_
#define AMSCAN_CLI_SERVER_CLIENT_H_

#include "cli/scan_output.h"

#include <string>

namespace kiln {

class ServerClient {
 public:
  // `socketPath`: the service's Unix socket. A connection waits at most `timeoutSeconds` for each
  // write and for the reply of each scan.
  explicit ServerClient(std::string socketPath, unsigned timeoutSeconds = 600)
      : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

  // True when the service answers PING; false with one line in `error` otherwise.
  bool reachable(std::string& error) const;

  // Scans the package readable at `file` (a regular file, such as the /proc/self/fd path of one
  // the scan holds), shown as o.path: fills o.result, o.detected, o.complete and o.served, or
  // o.error when the file cannot be opened, the service cannot be reached, or it answers with an
  // error (its reason, without the protocol's "stream: " and " ERROR").
  void scanFile(const std::string& file, Outcome& o) const;

 private:
  const std::string socketPath_;
  const unsigned timeoutSeconds_;
};

// The Outcome of a package from the service's reply to JSCAN (its terminator removed): a JSON
// object as `amscan serve` writes it, or an error line. False with o.error set when the reply is
// neither. Pure; any thread.
bool outcomeFromReply(const std::string& reply, Outcome& o);

}  // namespace kiln

#endif  // AMSCAN_CLI_SERVER_CLIENT_H_
