// `amscan serve`: a scanning service over the public API (amscan/scanner.h). It loads one
// database, listens on a Unix socket (and, when asked for, on a loopback TCP address), speaks the
// daemon protocol of daemon_protocol.h and scans with a pool of threads.
//
// A connection waiting for bytes is parked in one epoll set, which costs it a descriptor and no
// thread. The serving threads all wait on that set: the one the kernel wakes for a client's bytes
// reads them, serves the commands that are whole (a scan on that same thread, once one of the
// `threads` scanning places is free) and parks the connection again. A thread that goes to serve
// makes sure another waits (starting one when none does), so threads are as many as are busy,
// plus the waiting ones, which end when idle for a while. Connections are bounded by
// maxConnections (more are refused at once); scans waiting for a place by maxQueue (a full queue
// refuses the scan at once). A client that stalls inside a stream holds one thread until
// readSeconds pass; PING on every other connection is answered meanwhile. Parked connections
// close after idleSeconds without a command begun, readSeconds inside one.
//
// RELOAD, SIGHUP and a database file replaced (looked at every watchSeconds) load the database
// again beside the loaded one and swap when it has loaded; scans in flight end on the old one. A
// database that does not load leaves the old one in place and is logged and shown by STATS.
// SHUTDOWN, SIGTERM and SIGINT stop accepting, let the commands in flight finish and return.
#ifndef AMSCAN_CLI_SERVE_COMMAND_H_
#define AMSCAN_CLI_SERVE_COMMAND_H_

#include "amscan/options.h"
#include "crypto/signature_record.h"
#include "engine/scan_options.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

// Where the service listens when neither --socket nor an inherited socket says otherwise.
inline constexpr const char* kDefaultServeSocket = "/run/amscan/amscan.sock";

struct ServeOptions {
  std::string databasePath;
  amscan::Options scanner;
  // --trusted: the publisher key files; the database (at the start and at every reload) must
  // then have a "<path>.sig" signed by one of them, unless allowUnsigned takes one without any.
  std::vector<std::string> trustedKeyFiles;
  bool allowUnsigned = false;
  std::string socketPath = kDefaultServeSocket;  // created with mode 0660
  bool socketGiven = false;                      // --socket given: listen there even if inherited
  std::string tcpAddress;                        // "127.0.0.1:3310"; empty: no TCP listener
  std::string metricsAddress;                    // "127.0.0.1:9090"; empty: no metrics
  std::vector<int> inheritedSockets;             // listening sockets from systemd (LISTEN_FDS)
  unsigned threads = 0;                          // scanning threads; 0: the processors
  unsigned maxConnections = 1024;
  unsigned maxQueue = 256;                       // scans waiting for a thread
  uint64_t maxStreamBytes = 256u * 1024 * 1024;  // one INSTREAM's bytes
  unsigned idleSeconds = 30;                     // before a command begins
  unsigned readSeconds = 10;                     // inside a command, and for each reply written
  // SCAN, CONTSCAN and MULTISCAN open paths under these directories only; none: refused.
  std::vector<std::string> scanRoots;
  unsigned watchSeconds =
      5;  // how often the database file is looked at for a replacement; 0: never
};

// The tool's scan settings (pass phrase, reading limits, strict reading) as the API takes them.
amscan::Options scannerOptions(const ScanOptions& settings);

// The listening sockets systemd passed: descriptors 3 to 3 + LISTEN_FDS - 1 when LISTEN_PID is
// this process; none otherwise (either value absent or malformed).
std::vector<int> inheritedSockets(const char* listenPid, const char* listenFds);

// Runs the service until SHUTDOWN or a termination signal. kExitClean after a drained stop;
// kExitError when a trusted key file holds no key, the database does not load or a socket cannot
// be listened on (said on `log`).
// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and the threads it starts) and takes
// them by sigwait. One call per process; `log` gets one line per scan and per event.
int runServe(const ServeOptions& options, std::ostream& log);

}  // namespace kiln

#endif  // AMSCAN_CLI_SERVE_COMMAND_H_
