// amscan_serve_bench [RECORDS]: what a scan costs over the service's socket against the same scan
// in process, and how the service shares out clients.
//
//   Latency/<package>    the median of one scan of a generated package (0.2 MB and 18 MB) by
//                        `amscan serve` over its Unix socket, the package passed by descriptor
//                        (FILDES, as clamdscan --fdpass sends it; and JSCAN FILDES through the
//                        tool's own client), against the median of amscan::Scanner::scanDescriptor
//                        on the same descriptor in this process, the two timed in turn. The
//                        service runs as a child with its log to a file, as in use.
//   Clients/<n>          200 distinct small packages (0.2 MB), five times over, scanned by n client
//                        threads at once (each takes the next package, one connection per scan),
//                        the best of three passes; Clients/1 over Clients/8 is the service's gain
//                        from 8 clients.
//   InProcess/<n>        the same by n threads scanning in this process: the gain the scan itself
//                        gets from 8 threads on this machine, which bounds the service's.
//   Ping/<n>             the same number of PINGs: what the clients can send, so that they are
//                        seen not to be what limits Clients/8.
//   Floor/unix-connect   the same round trip without the service: a thread of this process that
//                        accepts, reads the 5 bytes of a command, writes a 5-byte reply and
//                        closes, against a client that connects, writes, reads to the end and
//                        closes (the median of many). What a connection per request costs on this
//                        machine at the least; Ping/latency is the service's PING beside it.
//   Reload/1M            a service over a million generated records reloads it kReloads times
//                        while 4 clients scan in a loop: the requests that failed (none may) and
//                        the peak resident size during the reloads against the steady size.
// The database holds RECORDS generated records (default 1000). Prints one line per figure.
#include "amscan/scanner.h"
#include "cli/server_client.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/test_files.h"

#include "bench/rule_generator.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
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

  // One command without a descriptor; its reply, empty when the service did not answer.
  std::string command(const std::string& bytes) const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
    }
    ::close(s);
    return reply;
  }

  // One PING; its reply, empty when the service did not answer.
  std::string ping() const { return scan(-1); }

  // One FILDES scan of `fd` (a PING for -1); its reply, empty when the service did not answer.
  std::string scan(int fd) const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      char bytes[] = "zFILDES\0";
      char ping[] = "zPING";
      // The command, its NUL, and the byte the descriptor rides.
      iovec part{fd < 0 ? ping : bytes, fd < 0 ? sizeof ping : sizeof bytes};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      if (::sendmsg(s, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(part.iov_len)) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
      }
    }
    ::close(s);
    return reply;
  }

  bool ready() const {
    for (int i = 0; i < 600; ++i) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
      const bool up =
          ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(s);
      if (up) return true;
      ::usleep(100 * 1000);
    }
    return false;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

void latency(const char* label, const std::string& path, int rounds, const amscan::Scanner& local,
             const Service& service, const ServerClient& client) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<double> inProcess;
  std::vector<double> overSocket;
  std::vector<double> throughClient;
  std::string reply;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    amscan::ScanResult result;
    if (!local.scanDescriptor(fd, {}, &result).ok()) std::exit(1);
    inProcess.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    reply = service.scan(fd);
    overSocket.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    Outcome outcome;
    client.scanFile(path, outcome);
    throughClient.push_back(seconds(Clock::now() - start));
    if (reply.empty() || !outcome.error.empty()) {
      std::cerr << "the service did not scan " << path << ": " << outcome.error << "\n";
      std::exit(1);
    }
  }
  ::close(fd);
  const double a = median(inProcess);
  const double b = median(overSocket);
  const double c = median(throughClient);
  std::printf(
      "Latency/%s: in process %.3f ms, FILDES %.3f ms (%.3fx), JSCAN FILDES client "
      "%.3f ms (%.3fx); %d rounds\n",
      label, a * 1e3, b * 1e3, b / a, c * 1e3, c / a, rounds);
}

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

// The best of three passes of `clients` threads over every package kCycles times, each package
// handled by `one` (false when it failed).
double clientsPass(const std::function<bool(int)>& one, const std::vector<int>& fds,
                   unsigned clients) {
  double best = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < clients; ++t) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < fds.size() * kCycles; i = next++) {
          if (!one(fds[i % fds.size()])) failed = true;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (failed) {
      std::cerr << "a request failed\n";
      std::exit(1);
    }
    best = std::min(best, seconds(Clock::now() - start));
  }
  return best;
}

// `label`/1 and `label`/8: the requests handled by one thread and by 8 at once.
void figure(const char* label, const std::function<bool(int)>& one, const std::vector<int>& fds) {
  const double single = clientsPass(one, fds, 1);
  const double eight = clientsPass(one, fds, 8);
  const size_t requests = fds.size() * kCycles;
  const double n = static_cast<double>(requests);
  std::printf("%s/1: %zu requests in %.3f s (%.1f per second)\n", label, requests, single,
              n / single);
  std::printf("%s/8: %zu requests in %.3f s (%.1f per second): %.2fx one thread\n", label, requests,
              eight, n / eight, single / eight);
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
  const std::string stats = service.command(std::string("zSTATS\0", 7));
  const size_t at = stats.find("RELOADS: ");
  return at == std::string::npos ? -1 : std::strtol(stats.c_str() + at + 9, nullptr, 10);
}

constexpr int kReloads = 3;

void reloadFigure(const fixtures::TempDir& dir, const std::string& small) {
  const std::string database = dir.file("million.amf");
  VirusServerInfo server;
  server.dataVersion = 1;
  if (updateDatabaseFile(database, server, generateVirusInfos(1000000, 13), defaultPassphrase()) !=
      kDbOk) {
    std::cerr << "cannot write " << database << "\n";
    std::exit(1);
  }
  const Service service(database, dir.file("million.sock"), dir.file("million.log"));
  if (!service.ready()) {
    std::cerr << "the service did not start over a million records\n";
    std::exit(1);
  }
  const int fd = ::open(small.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string expected = service.scan(fd);
  for (int i = 0; i < 20; ++i) service.scan(fd);
  const uint64_t steady = statusKb(service.pid(), "VmRSS");
  // The peak is counted from here: "5" resets VmHWM to the resident size now.
  std::ofstream(std::string("/proc/") + std::to_string(service.pid()) + "/clear_refs") << "5";
  std::atomic<bool> done{false};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!done) {
        if (service.scan(fd) != expected) ++failed;
        ++requests;
      }
    });
  }
  const auto start = Clock::now();
  for (int i = 1; i <= kReloads; ++i) {
    service.command(std::string("zRELOAD\0", 8));
    while (reloadsDone(service) < i) ::usleep(20 * 1000);
  }
  const double elapsed = seconds(Clock::now() - start);
  done = true;
  for (std::thread& thread : clients) thread.join();
  const uint64_t peak = statusKb(service.pid(), "VmHWM");
  ::close(fd);
  std::printf(
      "Reload/1M: %d reloads in %.2f s under 4 clients: %llu requests, %llu failed; resident "
      "%.1f MB steady, peak %.1f MB during the reloads (%.2fx)\n",
      kReloads, elapsed, static_cast<unsigned long long>(requests.load()),
      static_cast<unsigned long long>(failed.load()), steady / 1024.0, peak / 1024.0,
      static_cast<double>(peak) / static_cast<double>(steady));
}

int run(size_t records) {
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
  const ServerClient client(dir.file("serve.sock"));
  std::printf("amscan serve: %zu records, %u scanning threads, %u processors\n", records,
              kServiceThreads, std::thread::hardware_concurrency());
  floorFigure(dir, service);
  latency("0.2MB", small, 200, *local, service, client);
  latency("18MB", large, 10, *local, service, client);
  std::vector<int> fds;
  for (const std::string& path : many) fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto served = [&service](int fd) { return !service.scan(fd).empty(); };
  const auto inProcess = [&local](int fd) {
    amscan::ScanResult result;
    return local->scanDescriptor(fd, {}, &result).ok();
  };
  const auto ping = [&service](int) { return service.ping() == std::string("PONG\0", 5); };
  figure("Clients", served, fds);
  figure("InProcess", inProcess, fds);
  figure("Ping", ping, fds);
  for (const int fd : fds) ::close(fd);
  reloadFigure(dir, small);
  return 0;
}

}  // namespace
}  // namespace kiln::bench

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  return kiln::bench::run(records == 0 ? 1000 : records);
}
