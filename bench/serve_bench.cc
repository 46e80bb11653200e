// amscan_serve_bench [RECORDS]: what a scan costs over the service's socket against the same scan
// in process, and how the service shares out clients. The figures that have a goal are measured in
// three passes that alternate with each other (a pass runs each of them once, in turn), so that a
// burst of load from another process falls on every figure alike; each is printed per pass and
// then as the median of its passes, with its goal, at the end.
//
//   Latency/<package>    the median of one scan of a generated package (0.2 MB and 18 MB) by
//                        `amscan serve` over its Unix socket, against the median of
//                        amscan::Scanner::scanDescriptor on the same descriptor in this process,
//                        all timed in turn within a round:
//                          session    FILDES requests inside one IDSESSION kept for the run, as
//                                     `amscan scan --server` sends them (the goal's figure);
//                          fildes     one connection per scan, as clamdscan --fdpass sends it;
//                          instream   one connection per scan, the package's bytes in 64 KiB
//                                     chunks (clamdscan --stream), read from memory;
//                          client     JSCAN FILDES through the tool's own client (ServerClient).
//                        The service runs as a child with its log to a file, as in use.
//   Clients/<n>          200 distinct small packages (0.2 MB), five times over, scanned by n client
//                        threads at once (each takes the next package), each client in a session
//                        of its own; Clients/1 over Clients/8 is the service's gain from 8
//                        clients (the goal's figure). ClientsConnecting/<n>: the same with one
//                        connection per scan.
//   InProcess/<n>        the same by n threads scanning in this process: the gain the scan itself
//                        gets from 8 threads on this machine, which bounds the service's.
//                        The clients' gain over this one, pass by pass, is shown too: what share
//                        of the machine's gain in that pass the service reached.
//   Ping/<n>             the same number of PINGs: what the clients can send, so that they are
//                        seen not to be what limits Clients/8.
//   Floor/unix-connect   the same round trip without the service: a thread of this process that
//                        accepts, reads the 5 bytes of a command, writes a 5-byte reply and
//                        closes, against a client that connects, writes, reads to the end and
//                        closes (the median of many). What a connection per request costs on this
//                        machine at the least; Ping/latency is the service's PING beside it.
//   Reload/1M            a service over a million generated records reloads it kReloads times
//                        while 4 clients scan in a loop: the requests that failed (none may) and
//                        the peak resident size during the reloads against the steady size
//                        before the first reload, in each pass, and the size after them.
// The database holds RECORDS generated records (default 1000). The load average is printed at the
// start and at the end: the machine may be shared.
#include "amscan/scanner.h"
#include "cli/server_client.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/test_files.h"

#include "bench/rule_generator.h"
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiln::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSmallBytes = 200 * 1000;
constexpr size_t kLargeBytes = 18 * 1000 * 1000;
constexpr size_t kClientPackages = 200;
constexpr unsigned kServiceThreads = 8;
constexpr size_t kCycles = 5;  // a pass of the clients goes over the packages this many times

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A connection to the Unix socket at `path`; -1 when none.
int connectTo(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool sendAll(int s, const char* bytes, size_t size) {
  return sendWithDescriptor(s, std::string_view(bytes, size), -1);
}

bool sendRequest(int s, const char* bytes, size_t size, int fd) {
  return sendWithDescriptor(s, std::string_view(bytes, size), fd);
}

// Everything the service sends until it closes.
std::string readToEnd(int s) {
  std::string reply;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  return reply;
}

// The command and the byte the descriptor rides.
constexpr char kFildes[] = "zFILDES\0";
constexpr char kPing[] = "zPING";

// A service started as a child on a socket of its own, stopped by SIGTERM. Its loads are cold
// (no index cache), so that a reload deciphers and indexes as one of a changed database does.
class Service {
 public:
  Service(const std::string& database, const std::string& socket, const std::string& log)
      : socket_(socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The service ends with the bench, also when the bench gives up with std::exit.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) ::_exit(127);
      const std::string threads = std::to_string(kServiceThreads);
      ::execl(AMSCAN_TOOL, AMSCAN_TOOL, "serve", "--db", database.c_str(), "--socket",
              socket.c_str(), "--threads", threads.c_str(), "--max-queue", "4096",
              "--no-index-cache", nullptr);
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // One command (and `fd` with it when not -1) over a connection of its own; its reply, empty
  // when the service did not answer.
  std::string command(const char* bytes, size_t size, int fd = -1) const {
    const int s = connectTo(socket_);
    if (s < 0) return {};
    std::string reply;
    if (sendRequest(s, bytes, size, fd)) reply = readToEnd(s);
    ::close(s);
    return reply;
  }
  std::string ping() const { return command(kPing, sizeof kPing); }
  // One FILDES scan of `fd` over a connection of its own (clamdscan --fdpass).
  std::string scan(int fd) const { return command(kFildes, sizeof kFildes, fd); }

  // One INSTREAM scan of `bytes` over a connection of its own (clamdscan --stream).
  std::string stream(const std::string& bytes) const {
    constexpr size_t kChunk = 64 * 1024;
    const int s = connectTo(socket_);
    if (s < 0) return {};
    bool sent = sendAll(s, "zINSTREAM", 10);
    for (size_t at = 0; sent && at < bytes.size(); at += kChunk) {
      const uint32_t n = static_cast<uint32_t>(std::min(kChunk, bytes.size() - at));
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      sent = sendAll(s, length, 4) && sendAll(s, bytes.data() + at, n);
    }
    std::string reply;
    if (sent && sendAll(s, "\0\0\0\0", 4)) reply = readToEnd(s);
    ::close(s);
    return reply;
  }

  bool ready() const {
    for (int i = 0; i < 600; ++i) {
      const int s = connectTo(socket_);
      if (s >= 0) {
        ::close(s);
        return true;
      }
      ::usleep(100 * 1000);
    }
    return false;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// One IDSESSION kept open: every request is answered "<number>: <reply>" and its terminator.
// With `spin`, the reply is waited for awake for up to a millisecond before sleeping, as the
// tool's client does when it has one request in flight.
class Session {
 public:
  Session(const std::string& socket, bool spin) : fd_(connectTo(socket)), spin_(spin) {
    if (fd_ >= 0 && !sendAll(fd_, "zIDSESSION", 11)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Session() {
    if (fd_ < 0) return;
    sendAll(fd_, "zEND", 5);
    ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One FILDES scan of `fd` in the session; its reply without the request number, empty when
  // the service did not answer in order.
  std::string scan(int fd) {
    std::string reply;
    if (fd_ < 0 || !sendRequest(fd_, kFildes, sizeof kFildes, fd)) return reply;
    ++sent_;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(1000);
    char buffer[4096];
    while (reply.empty() || reply.back() != '\0') {
      const bool awake = spin_ && reply.empty() && Clock::now() < until;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, awake ? MSG_DONTWAIT : 0);
      if (n < 0 && awake && errno == EAGAIN) {
        ::sched_yield();
        continue;
      }
      if (n <= 0) return {};
      reply.append(buffer, static_cast<size_t>(n));
    }
    const std::string number = std::to_string(sent_) + ": ";
    if (reply.compare(0, number.size(), number) != 0) return {};
    return reply.substr(number.size());
  }

 private:
  int fd_;
  const bool spin_;
  uint64_t sent_ = 0;
};

// The median of `rounds` round trips of `request` (seconds).
double medianRoundTrip(int rounds, const std::function<bool()>& request) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!request()) {
      std::cerr << "a round trip failed\n";
      std::exit(1);
    }
    times.push_back(seconds(Clock::now() - start));
  }
  return median(times);
}

// Floor/unix-connect beside the service's PING, both as one client sends them one after another.
void floorFigure(const fixtures::TempDir& dir, const Service& service) {
  constexpr int kRounds = 4000;
  const std::string path = dir.file("floor.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::cerr << "cannot listen on " << path << "\n";
    std::exit(1);
  }
  std::thread server([listener] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char bytes[5];
      const bool last = ::recv(c, bytes, sizeof bytes, MSG_WAITALL) != sizeof bytes;
      if (!last && ::send(c, "PONG", 5, MSG_NOSIGNAL) < 0) {
        // the client went: the next one is served all the same
      }
      ::close(c);
      if (last) return;
    }
  });
  const double floor = medianRoundTrip(kRounds, [&path] {
    const int s = connectTo(path);
    if (s < 0) return false;
    char reply[8];
    ssize_t got = 0;
    ssize_t n = 0;
    if (::send(s, "zPING", 5, MSG_NOSIGNAL) == 5) {
      while ((n = ::recv(s, reply + got, sizeof reply - got, 0)) > 0) got += n;
    }
    ::close(s);
    return got == 5;
  });
  ::close(connectTo(path));  // a connection that sends nothing ends the thread
  server.join();
  ::close(listener);
  const double ping =
      medianRoundTrip(kRounds, [&service] { return service.ping() == std::string("PONG\0", 5); });
  std::printf("Floor/unix-connect: %.1f us per connect + 5-byte request + reply + close\n",
              floor * 1e6);
  std::printf("Ping/latency: %.1f us per PING over the service (%.2fx the floor); %d rounds\n",
              ping * 1e6, ping / floor, kRounds);
}

// The ratios of every pass of one figure, and its goal.
struct Figure {
  const char* name;
  const char* unit;  // "x", or "" for a count
  bool hasGoal;      // without one, it is shown beside those that have one
  double goal;
  bool atMost;  // the goal is an upper bound
  std::vector<double> passes;
};

// The figures in the order they are printed.
enum FigureId {
  kSmallSession,
  kLargeSession,
  kClientsGain,
  kReloadFailed,
  kReloadPeak,
  kSmallFildes,
  kLargeFildes,
  kSmallInstream,
  kLargeInstream,
  kSmallClient,
  kLargeClient,
  kConnectingGain,
  kInProcessGain,
  kShareOfCeiling,
};

void printFigures(const std::vector<Figure>& figures) {
  std::printf("\nMedians of %zu alternated passes:\n", figures.front().passes.size());
  for (const Figure& f : figures) {
    const double m = median(f.passes);
    std::string each;
    for (const double v : f.passes) {
      char text[32];
      std::snprintf(text, sizeof text, " %.3g%s", v, f.unit);
      each += text;
    }
    if (!f.hasGoal) {
      std::printf("  %-48s %7.3f%s (passes%s)\n", f.name, m, f.unit, each.c_str());
      continue;
    }
    const bool met = f.atMost ? m <= f.goal : m >= f.goal;
    std::printf("  %-48s %7.3f%s (passes%s); goal %s %g%s: %s\n", f.name, m, f.unit, each.c_str(),
                f.atMost ? "<=" : ">=", f.goal, f.unit, met ? "met" : "MISSED");
  }
}

// The four ways to the service against the scan in process, timed in turn within each round.
struct LatencyRatios {
  double session, fildes, instream, client;
};

LatencyRatios latencyPass(const char* label, const std::string& path, int rounds,
                          const amscan::Scanner& local, const Service& service, Session& session,
                          const ServerClient& client) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> times[5];
  std::string replies[3];
  const auto timed = [&times](int way, const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    times[way].push_back(seconds(Clock::now() - start));
  };
  for (int i = 0; i < rounds; ++i) {
    Outcome outcome;
    timed(0, [&] {
      amscan::ScanResult result;
      if (!local.scanDescriptor(fd, {}, &result).ok()) std::exit(1);
    });
    timed(1, [&] { replies[0] = session.scan(fd); });
    timed(2, [&] { replies[1] = service.scan(fd); });
    timed(3, [&] { replies[2] = service.stream(bytes); });
    timed(4, [&] { client.scanFile(path, outcome); });
    // The session's reply has its terminator, the others too: all three say the same.
    if (replies[0].empty() || replies[0] != replies[1] || replies[1] != replies[2] ||
        !outcome.error.empty()) {
      std::cerr << "the service did not scan " << path << ": " << replies[0] << " / " << replies[1]
                << " / " << replies[2] << " / " << outcome.error << "\n";
      std::exit(1);
    }
  }
  ::close(fd);
  double m[5];
  for (int way = 0; way < 5; ++way) m[way] = median(times[way]);
  std::printf(
      "Latency/%s: in process %.3f ms; session %.3f ms (%.3fx), fildes %.3f ms (%.3fx), instream "
      "%.3f ms (%.3fx), client %.3f ms (%.3fx); %d rounds\n",
      label, m[0] * 1e3, m[1] * 1e3, m[1] / m[0], m[2] * 1e3, m[2] / m[0], m[3] * 1e3, m[3] / m[0],
      m[4] * 1e3, m[4] / m[0], rounds);
  return {m[1] / m[0], m[2] / m[0], m[3] / m[0], m[4] / m[0]};
}

using Worker = std::function<bool(int)>;

// One run of `clients` threads over every package kCycles times, each thread handling its
// packages with the worker made for it (false when one failed); seconds.
double clientsRun(const std::function<Worker()>& make, const std::vector<int>& fds,
                  unsigned clients) {
  std::vector<Worker> workers;
  for (unsigned t = 0; t < clients; ++t) workers.push_back(make());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = next++; i < fds.size() * kCycles; i = next++) {
        if (!workers[t](fds[i % fds.size()])) failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) {
    std::cerr << "a request failed\n";
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

// `label`/1 and `label`/8 in one pass; the gain of 8 threads.
double clientsPass(const char* label, const std::function<Worker()>& make,
                   const std::vector<int>& fds) {
  const double single = clientsRun(make, fds, 1);
  const double eight = clientsRun(make, fds, 8);
  const double n = static_cast<double>(fds.size() * kCycles);
  std::printf("%s: 1 thread %.1f per second, 8 threads %.1f per second: %.2fx\n", label, n / single,
              n / eight, single / eight);
  return single / eight;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when absent.
uint64_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// The reloads done, from STATS ("RELOADS: N failed M"); -1 without an answer.
long reloadsDone(const Service& service) {
  const std::string stats = service.command("zSTATS", 7);
  const size_t at = stats.find("RELOADS: ");
  return at == std::string::npos ? -1 : std::strtol(stats.c_str() + at + 9, nullptr, 10);
}

constexpr int kReloads = 3;

// The million-record service, reloaded while scanned.
class ReloadFigure {
 public:
  ReloadFigure(const fixtures::TempDir& dir, const std::string& small)
      : database_(writeMillion(dir)),
        service_(database_, dir.file("million.sock"), dir.file("million.log")) {
    if (!service_.ready()) {
      std::cerr << "the service did not start over a million records\n";
      std::exit(1);
    }
    fd_ = ::open(small.c_str(), O_RDONLY | O_CLOEXEC);
    expected_ = service_.scan(fd_);
  }
  ~ReloadFigure() { ::close(fd_); }
  ReloadFigure(const ReloadFigure&) = delete;
  ReloadFigure& operator=(const ReloadFigure&) = delete;

  // kReloads reloads under 4 clients; the peak resident size over the steady one, and the
  // requests that failed.
  std::pair<double, double> pass() {
    for (int i = 0; i < 20; ++i) service_.scan(fd_);
    // The steady size is the one before any reload: a size taken after a reload would hide the
    // memory a reload failed to give back.
    if (steady_ == 0) steady_ = statusKb(service_.pid(), "VmRSS");
    const uint64_t steady = steady_;
    // The peak is counted from here: "5" resets VmHWM to the resident size now.
    std::ofstream(std::string("/proc/") + std::to_string(service_.pid()) + "/clear_refs") << "5";
    std::atomic<bool> done{false};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!done) {
          if (service_.scan(fd_) != expected_) ++failed;
          ++requests;
        }
      });
    }
    const auto start = Clock::now();
    for (int i = 0; i < kReloads; ++i) {
      const long before = reloadsDone(service_);
      service_.command("zRELOAD", 8);
      while (reloadsDone(service_) <= before) ::usleep(20 * 1000);
    }
    const double elapsed = seconds(Clock::now() - start);
    done = true;
    for (std::thread& thread : clients) thread.join();
    const uint64_t peak = statusKb(service_.pid(), "VmHWM");
    // The database replaced last is freed after its reload is counted: the size after is read
    // once it stops falling.
    uint64_t after = statusKb(service_.pid(), "VmRSS");
    for (int i = 0; i < 50; ++i) {
      ::usleep(100 * 1000);
      const uint64_t now = statusKb(service_.pid(), "VmRSS");
      if (now + 1024 > after) break;
      after = now;
    }
    const double ratio = static_cast<double>(peak) / static_cast<double>(steady);
    std::printf(
        "Reload/1M: %d reloads in %.2f s under 4 clients: %llu requests, %llu failed; resident "
        "%.1f MB steady before the first reload, peak %.1f MB during the reloads (%.2fx), %.1f MB "
        "after them (%.2fx)\n",
        kReloads, elapsed, static_cast<unsigned long long>(requests.load()),
        static_cast<unsigned long long>(failed.load()), steady / 1024.0, peak / 1024.0, ratio,
        after / 1024.0, static_cast<double>(after) / static_cast<double>(steady));
    return {ratio, static_cast<double>(failed.load())};
  }

 private:
  static std::string writeMillion(const fixtures::TempDir& dir) {
    const std::string database = dir.file("million.amf");
    VirusServerInfo server;
    server.dataVersion = 1;
    if (updateDatabaseFile(database, server, generateVirusInfos(1000000, 13),
                           defaultPassphrase()) != kDbOk) {
      std::cerr << "cannot write " << database << "\n";
      std::exit(1);
    }
    return database;
  }

  const std::string database_;
  const Service service_;
  int fd_ = -1;
  std::string expected_;
  uint64_t steady_ = 0;  // kB, before the first reload
};

void printLoad(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  std::printf("Load average %s: %s %s %s\n", when, one.c_str(), five.c_str(), fifteen.c_str());
}

int run(size_t records) {
  printLoad("at the start");
  fixtures::TempDir dir;
  const std::string database = dir.file("bench.amf");
  VirusServerInfo server;
  server.dataVersion = 1;
  if (updateDatabaseFile(database, server, generateVirusInfos(records, 7), defaultPassphrase()) !=
      kDbOk) {
    std::cerr << "cannot write " << database << "\n";
    return 1;
  }
  const std::string small = dir.file("small.apk");
  const std::string large = dir.file("large.apk");
  std::vector<std::string> many;
  for (size_t i = 0; i < kClientPackages; ++i) many.push_back(dir.file(std::to_string(i) + ".apk"));
  bool written = generatePackage(small, kSmallBytes, 11) && generatePackage(large, kLargeBytes, 11);
  for (size_t i = 0; i < many.size() && written; ++i) {
    written = generatePackage(many[i], kSmallBytes, static_cast<uint32_t>(100 + i));
  }
  if (!written) return 1;
  std::unique_ptr<amscan::Scanner> local;
  if (!amscan::Scanner::open(database, amscan::Options{}, &local).ok()) return 1;
  const Service service(database, dir.file("serve.sock"), dir.file("serve.log"));
  if (!service.ready()) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  ReloadFigure reload(dir, small);
  const ServerClient client(service.socket());
  std::printf("amscan serve: %zu records, %u scanning threads, %u processors\n", records,
              kServiceThreads, std::thread::hardware_concurrency());
  floorFigure(dir, service);
  std::vector<int> fds;
  for (const std::string& path : many) fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto inSession = [&service] {
    auto session = std::make_shared<Session>(service.socket(), false);
    return Worker([session](int fd) { return !session->scan(fd).empty(); });
  };
  const auto connecting = [&service] {
    return Worker([&service](int fd) { return !service.scan(fd).empty(); });
  };
  const auto inProcess = [&local] {
    return Worker([&local](int fd) {
      amscan::ScanResult result;
      return local->scanDescriptor(fd, {}, &result).ok();
    });
  };
  const auto ping = [&service] {
    return Worker([&service](int) { return service.ping() == std::string("PONG\0", 5); });
  };
  std::vector<Figure> figures = {
      {"Latency/0.2MB session / in process", "x", true, 1.15, true, {}},
      {"Latency/18MB session / in process", "x", true, 1.15, true, {}},
      {"Clients/8 / Clients/1 (sessions)", "x", true, 7, false, {}},
      {"Reload/1M failed requests", "", true, 0, true, {}},
      {"Reload/1M peak / steady resident", "x", true, 2.2, true, {}},
      {"Latency/0.2MB fildes, a connection per scan", "x", false, 0, true, {}},
      {"Latency/18MB fildes, a connection per scan", "x", false, 0, true, {}},
      {"Latency/0.2MB instream, a connection per scan", "x", false, 0, true, {}},
      {"Latency/18MB instream, a connection per scan", "x", false, 0, true, {}},
      {"Latency/0.2MB JSCAN through ServerClient", "x", false, 0, true, {}},
      {"Latency/18MB JSCAN through ServerClient", "x", false, 0, true, {}},
      {"ClientsConnecting/8 / 1 (a connection per scan)", "x", false, 0, true, {}},
      {"InProcess/8 / InProcess/1 (the ceiling)", "x", false, 0, true, {}},
      {"Clients gain / InProcess gain, in each pass", "x", false, 0, true, {}},
  };
  for (int pass = 1; pass <= 3; ++pass) {
    std::printf("\nPass %d\n", pass);
    Session session(service.socket(), true);
    const LatencyRatios s = latencyPass("0.2MB", small, 200, *local, service, session, client);
    const LatencyRatios l = latencyPass("18MB", large, 10, *local, service, session, client);
    figures[kSmallSession].passes.push_back(s.session);
    figures[kLargeSession].passes.push_back(l.session);
    figures[kSmallFildes].passes.push_back(s.fildes);
    figures[kLargeFildes].passes.push_back(l.fildes);
    figures[kSmallInstream].passes.push_back(s.instream);
    figures[kLargeInstream].passes.push_back(l.instream);
    figures[kSmallClient].passes.push_back(s.client);
    figures[kLargeClient].passes.push_back(l.client);
    const double clients = clientsPass("Clients", inSession, fds);
    figures[kClientsGain].passes.push_back(clients);
    figures[kConnectingGain].passes.push_back(clientsPass("ClientsConnecting", connecting, fds));
    const double ceiling = clientsPass("InProcess", inProcess, fds);
    figures[kInProcessGain].passes.push_back(ceiling);
    figures[kShareOfCeiling].passes.push_back(clients / ceiling);
    const auto [peak, failed] = reload.pass();
    figures[kReloadFailed].passes.push_back(failed);
    figures[kReloadPeak].passes.push_back(peak);
  }
  clientsPass("Ping", ping, fds);
  for (const int fd : fds) ::close(fd);
  printFigures(figures);
  printLoad("at the end");
  return 0;
}

}  // namespace
}  // namespace kiln::bench

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  return kiln::bench::run(records == 0 ? 1000 : records);
}
