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
// Scans go over connections kept for the whole run, each in an IDSESSION (several requests on one
// connection, answered in order with their request number), so a scan does not pay a connect,
// an accept and a close. A connection serves one scan at a time; one is opened for each thread
// that scans at once and kept for the next scan. A kept connection the service has closed (its
// idle time-out, a restart) is replaced once, and the scan sent again. Any number of threads may
// scan through one ServerClient at once. A request alone in flight waits for its reply awake for
// up to a millisecond before sleeping (a sleeping thread wakes late on a virtual machine); while
// several are in flight, they sleep, leaving the processors to the scans.
#ifndef AMSCAN_CLI_SERVER_CLIENT_H_
#define AMSCAN_CLI_SERVER_CLIENT_H_

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "cli/scan_output.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

class ServerClient {
 public:
  // `socketPath`: the service's Unix socket. A connection waits at most `timeoutSeconds` for each
  // write and for the reply of each scan.
  explicit ServerClient(std::string socketPath, unsigned timeoutSeconds = 600)
      : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}
  // Ends the sessions kept (END) and closes them.
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // True when the service answers PING; false with one line in `error` otherwise.
  bool reachable(std::string& error) const;

  // Scans the package readable at `file` (a regular file, such as the /proc/self/fd path of one
  // the scan holds), shown as o.path: fills o.result, o.detected, o.complete and o.served, or
  // o.error when the file cannot be opened, the service cannot be reached, or it answers with an
  // error (its reason, without the protocol's "stream: " and " ERROR").
  void scanFile(const std::string& file, Outcome& o) const;

  // Sends `command` (NUL-terminated, with the descriptor `passed` riding its last byte when not
  // -1) as one request of a kept session and reads its reply, the request number removed; false
  // with `error` said when the service cannot be reached or does not answer in order.
  bool request(std::string_view command, int passed, std::string& reply, std::string& error) const
      AMSCAN_EXCLUDES(mutex_);

 private:
  // One connection inside an IDSESSION and the requests sent on it.
  struct Session {
    UniqueFd socket;
    uint64_t sent = 0;
  };
  bool openSession(Session& session, std::string& error) const;
  bool requestOn(Session& session, std::string_view command, int passed, std::string& reply,
                 std::string& error) const;

  const std::string socketPath_;
  const unsigned timeoutSeconds_;
  mutable std::atomic<unsigned> inFlight_{0};  // requests sent and not yet answered
  mutable Mutex mutex_;
  mutable std::vector<Session> idle_ AMSCAN_GUARDED_BY(mutex_);  // kept, no request in flight
};

// The Outcome of a package from the service's reply to JSCAN (its terminator removed): a JSON
// object as `amscan serve` writes it, or an error line. False with o.error set when the reply is
// neither. Pure; any thread.
bool outcomeFromReply(const std::string& reply, Outcome& o);

// Sends all of `bytes` on the connected `socket`, the descriptor `passed` (when not -1) riding with
// the first of them (SCM_RIGHTS). False when the connection fails.
bool sendWithDescriptor(int socket, std::string_view bytes, int passed);

}  // namespace kiln

#endif  // AMSCAN_CLI_SERVER_CLIENT_H_
