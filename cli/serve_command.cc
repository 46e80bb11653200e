#include "cli/serve_command.h"

#include "amscan/scanner.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "cli/command_line.h"
#include "cli/daemon_protocol.h"
#include "cli/exit_status.h"
#include "cli/json_format.h"
#include "cli/metrics_endpoint.h"
#include "cli/output_text.h"
#include "cli/publish_commands.h"
#include "cli/rooted_path.h"
#include "cli/scan_output.h"
#include "cli/scan_pool.h"
#include "cli/served_database.h"
#include "cli/service_metrics.h"
#include "crypto/ed25519_public_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kiln {
namespace {

using Clock = std::chrono::steady_clock;

// The keys of the epoll set's entries besides the connections, which count up from 1.
constexpr uint64_t kStopKey = ~uint64_t{0};
constexpr uint64_t kFirstListenerKey = uint64_t{1} << 62;

// Whole lines on the log from any thread.
class Log {
 public:
  explicit Log(std::ostream& out) : out_(out) {}
  void line(const std::string& text) AMSCAN_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    out_ << timestamp() << " amscan serve: " << text << std::endl;
  }

 private:
  static std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }
  Mutex mutex_;
  std::ostream& out_ AMSCAN_GUARDED_BY(mutex_);
};

struct Counters {
  std::atomic<uint64_t> scans{0};
  std::atomic<uint64_t> detections{0};
  std::atomic<uint64_t> errors{0};
};

struct Listener {
  UniqueFd fd;
  bool isUnix = false;
  std::string unlinkOnExit;  // the socket file this process made
};

uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string peerName(int fd, bool isUnix) {
  if (isUnix) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return "unix";
    return "unix pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "tcp";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string("tcp ") + text + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return std::string("tcp [") + text + "]:" + std::to_string(ntohs(in6->sin6_port));
}

nlohmann::ordered_json notesJson(const amscan::ScanResult& r) {
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const amscan::AnalysisNote& note : r.analysisNotes()) {
    nlohmann::ordered_json item{{"code", jsonText(note.code)}, {"text", jsonText(note.text)}};
    if (!note.entry.empty()) item["entry"] = jsonText(note.entry);
    notes.push_back(std::move(item));
  }
  return notes;
}

// The package line of `amscan scan --json` as far as the API gives it: the request, the verdict
// and the analysis status with its notes and the signers (not the per-image report).
std::string resultJson(const std::string& path, const amscan::ScanResult& r) {
  nlohmann::ordered_json signers = nlohmann::ordered_json::array();
  for (const amscan::Signer& signer : r.signers()) {
    signers.push_back({{"scheme", signer.scheme},
                       {"pastSigner", signer.pastSigner},
                       {"certMd5", signer.certificateMd5}});
  }
  const nlohmann::ordered_json json{{"schema", kJsonSchema},
                                    {"path", jsonText(path)},
                                    {"request",
                                     {{"packageName", jsonText(r.packageName())},
                                      {"versionCode", r.versionCode()},
                                      {"apkSize", r.packageSize()},
                                      {"certMd5", jsonText(r.certificateMd5())}}},
                                    {"detected", r.detected()},
                                    {"verdict",
                                     {{"recordId", r.recordId()},
                                      {"category", r.category()},
                                      {"categoryName", categoryName(r.category())},
                                      {"name", jsonText(r.name())},
                                      {"description", jsonText(r.description())},
                                      {"label", jsonText(r.label())},
                                      {"advice", jsonText(r.advice())},
                                      {"reportedNumber", r.reportedNumber()}}},
                                    {"analysis",
                                     {{"analysisStatus", r.analysisStatus()},
                                      {"analysisReason", jsonText(r.analysisReason())},
                                      {"notes", notesJson(r)},
                                      {"signers", std::move(signers)},
                                      {"complete", r.complete()}}}};
  return jsonLine(json);
}

class Server;

// One client connection. While it waits for bytes it is parked: registered, with a deadline,
// with the server's epoll set, and no thread is spent on it. When bytes come, the serving thread
// that takes the event reads and serves the commands that are whole, then parks it again or
// closes it. One thread at a time owns a connection.
class Connection {
 public:
  Connection(Server& server, UniqueFd fd, bool isUnix);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;

  // Reads what has come and serves the commands that are whole; true when the connection is to
  // be parked until more comes, false when it is to close.
  bool serveReadable();
  int fd() const { return fd_.get(); }
  // Who is connected, for the log: "unix pid P uid U" or "tcp ADDRESS:PORT".
  const std::string& peer();
  // The key of its epoll registration, made once, at its first parking.
  uint64_t id = 0;
  // While parked: the idle time-out before a command, the read time-out inside one.
  Clock::time_point deadline() const;

 private:
  enum class Read { kData, kClosed, kTimedOut };
  // `waitMs`: how long to wait when nothing is there; the read time-out by default.
  Read readMore(int waitMs = -1);
  // Inside a session: the next request's bytes if they come within 150 us (kData), or the close.
  Read awaitNextRequest();
  Read readStraight(int file, uint32_t& remaining, bool& written);
  bool sendReply(const std::string& text, Terminator terminator);
  // Handles one command; false when the connection is to close.
  bool handle(const DaemonCommand& command);
  bool scanStream(const DaemonCommand& command);
  bool scanPassedDescriptor(const DaemonCommand& command);
  bool scanAndReply(UniqueFd package, const DaemonCommand& command);
  bool scanPaths(const DaemonCommand& command);
  struct Scanned {
    amscan::Status status;
    amscan::ScanResult result;
  };
  std::future<Scanned> submitScan(int fd);
  // Scans `fd` on this thread once a scanning place is free; false when the queue is full.
  bool scanHere(int fd, Scanned& scanned);
  static std::string verdictOf(const std::string& name, const Scanned& scanned);
  void account(const std::string& verdict, Clock::time_point start, const Scanned& scanned);
  std::string pathReply(const RootedFile& file, std::future<Scanned>& future,
                        Clock::time_point start);

  Server& server_;
  UniqueFd fd_;
  const bool isUnix_;
  std::string peer_;  // peer(): asked of the socket when first logged
  std::string buffer_;
  std::vector<uint8_t> straight_;  // readStraight()'s, made at the first large chunk
  std::deque<UniqueFd> passed_;    // descriptors received, not yet used
  bool inSession_ = false;         // after IDSESSION, until END
  uint64_t requestId_ = 0;         // inside a session: the number of the current request
};

class Server {
 public:
  Server(const ServeOptions& options, const TrustedKeys& trusted, std::ostream& log)
      : options_(options),
        log_(log),
        database_(options.databasePath, options.scanner, trusted),
        pool_(options.threads != 0 ? options.threads
                                   : std::max(1u, std::thread::hardware_concurrency()),
              options.maxQueue) {}

  ~Server() {
    stop();
    closeListeners();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  bool start();
  void run();
  void requestStop() {
    if (!stopping_.exchange(true) && stopPipe_[1].valid()) {
      const char byte = 1;
      if (::write(stopPipe_[1].get(), &byte, 1) < 0) log_.line("cannot wake the listener");
    }
  }
  void requestReload() AMSCAN_EXCLUDES(reloadMutex_) {
    {
      MutexLock lock(&reloadMutex_);
      reloadWanted_ = true;
    }
    reloadReady_.notify_one();
  }

  const ServeOptions& options() const { return options_; }
  Log& log() { return log_; }
  ServedDatabase& database() { return database_; }
  ScanPool& pool() { return pool_; }
  const std::vector<std::string>& scanRoots() const { return scanRoots_; }
  Counters& counters() { return counters_; }
  ServiceMetrics& metrics() { return metrics_; }
  int stopFd() const { return stopPipe_[0].get(); }
  // Hands `connection` to the poller until bytes come or its deadline passes; closes it when
  // the server is stopping. Any thread.
  void park(std::unique_ptr<Connection> connection) AMSCAN_EXCLUDES(parkMutex_);
  void connectionEnded() AMSCAN_EXCLUDES(connectionsMutex_) {
    MutexLock lock(&connectionsMutex_);
    --connections_;
    connectionsDone_.notify_all();
  }
  bool stopping() const { return stopping_; }
  std::string stats();
  std::string metricsText();
  std::string versionLine() {
    return std::string("amscan ") + kAmscanVersion + "/" + database_.version();
  }

 private:
  bool listenUnix();
  bool listenTcp();
  void adoptInherited();
  void acceptFrom(size_t listener);
  void reloadLoop() AMSCAN_EXCLUDES(reloadMutex_);
  void serveEvents() AMSCAN_EXCLUDES(threadsMutex_);
  int awaitEventAwake(epoll_event& event);
  void takeEvent(uint64_t key) AMSCAN_EXCLUDES(parkMutex_);
  void serve(std::unique_ptr<Connection> connection);
  void keepAThreadWaiting() AMSCAN_EXCLUDES(threadsMutex_);
  void startThreadLocked() AMSCAN_REQUIRES(threadsMutex_);
  void reapParked() AMSCAN_EXCLUDES(parkMutex_);
  bool watch(int fd, uint64_t key, bool added);
  void stop();
  void closeListeners();

  const ServeOptions options_;
  Log log_;
  ServedDatabase database_;
  ScanPool pool_;
  Counters counters_;
  ServiceMetrics metrics_;
  MetricsEndpoint metricsEndpoint_;
  std::vector<std::string> scanRoots_;  // resolved; empty: SCAN and the like are refused
  std::vector<Listener> listeners_;
  UniqueFd stopPipe_[2];
  std::atomic<bool> stopping_{false};
  std::atomic<bool> spinning_{false};  // a serving thread waits for events awake
  bool started_ = false;               // start() got as far as starting threads
  bool stopped_ = false;
  Mutex connectionsMutex_;
  std::condition_variable_any connectionsDone_;
  unsigned connections_ AMSCAN_GUARDED_BY(connectionsMutex_) = 0;
  Mutex reloadMutex_;
  std::condition_variable_any reloadReady_;
  bool reloadWanted_ AMSCAN_GUARDED_BY(reloadMutex_) = false;
  std::thread reloader_;
  // One epoll set holds the listeners, the stop pipe and the parked connections; every serving
  // thread waits on it, so the thread the kernel wakes for a client's bytes is the one that
  // serves them.
  UniqueFd epoll_;
  Mutex parkMutex_;
  struct Parked {
    std::unique_ptr<Connection> connection;
    Clock::time_point deadline;
  };
  std::unordered_map<uint64_t, Parked> parked_ AMSCAN_GUARDED_BY(parkMutex_);
  uint64_t nextId_ AMSCAN_GUARDED_BY(parkMutex_) = 1;
  bool parkingClosed_ AMSCAN_GUARDED_BY(parkMutex_) = false;
  std::condition_variable_any reaperWake_;
  std::thread reaper_;
  // The serving threads: as many as are busy, plus one waiting for events; more than a few that
  // wait end after kRetireSeconds without an event.
  Mutex threadsMutex_;
  std::list<std::thread> threads_ AMSCAN_GUARDED_BY(threadsMutex_);
  std::vector<std::thread::id> finished_ AMSCAN_GUARDED_BY(threadsMutex_);
  unsigned waitingThreads_ AMSCAN_GUARDED_BY(threadsMutex_) = 0;
  bool threadsClosed_ AMSCAN_GUARDED_BY(threadsMutex_) = false;
};

Connection::Connection(Server& server, UniqueFd fd, bool isUnix)
    : server_(server), fd_(std::move(fd)), isUnix_(isUnix) {}

const std::string& Connection::peer() {
  if (peer_.empty()) peer_ = peerName(fd_.get(), isUnix_);
  return peer_;
}

Connection::~Connection() { server_.connectionEnded(); }

Clock::time_point Connection::deadline() const {
  const ServeOptions& o = server_.options();
  return Clock::now() + std::chrono::seconds(buffer_.empty() ? o.idleSeconds : o.readSeconds);
}

// Reads what comes within the read time-out into the buffer, and the descriptors that come with
// it.
// What is there is read at once; only when nothing is, the read waits.
Connection::Read Connection::readMore(int waitMs) {
  const int timeoutMs =
      waitMs >= 0 ? waitMs : static_cast<int>(server_.options().readSeconds * 1000);
  constexpr size_t kMostPassed = 4;
  char data[64 * 1024];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostPassed)];
  iovec part{data, sizeof data};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    n = ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno != EINTR) {
      if (timeoutMs == 0) return Read::kTimedOut;
      pollfd in{fd_.get(), POLLIN, 0};
      int ready = 0;
      do {
        ready = ::poll(&in, 1, timeoutMs);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return Read::kTimedOut;
    }
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      UniqueFd owned(passed);
      if (passed_.size() < kMostPassed) passed_.push_back(std::move(owned));
    }
  }
  if (n <= 0) return Read::kClosed;
  buffer_.append(data, static_cast<size_t>(n));
  return Read::kData;
}

// With the buffer empty: a large rest of a chunk goes from the socket to `file` without passing
// through the buffer (at most `remaining` bytes are read, so nothing past the chunk is taken); a
// small one is read into the buffer with what follows it. kData also when the write failed
// (`written` false).
Connection::Read Connection::readStraight(int file, uint32_t& remaining, bool& written) {
  constexpr size_t kStraightBytes = 256 * 1024;
  if (remaining < 64 * 1024) return readMore();
  if (straight_.empty()) straight_.resize(kStraightBytes);
  const int timeoutMs = static_cast<int>(server_.options().readSeconds * 1000);
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), straight_.data(),
                             std::min<size_t>(remaining, straight_.size()), MSG_DONTWAIT);
    if (n > 0) {
      written = writeAll(file, {straight_.data(), static_cast<size_t>(n)});
      remaining -= static_cast<uint32_t>(n);
      return Read::kData;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return Read::kClosed;
    if (errno == EINTR) continue;
    pollfd in{fd_.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&in, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Read::kTimedOut;
  }
}

bool Connection::sendReply(const std::string& text, Terminator terminator) {
  const std::string reply = frameReply(text, terminator, inSession_ ? requestId_ : 0);
  const int timeoutMs = static_cast<int>(server_.options().readSeconds * 1000);
  // Sent at once, as a reply almost always fits the socket's buffer; waited for only when full.
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n =
        ::send(fd_.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd out{fd_.get(), POLLOUT, 0};
    if (::poll(&out, 1, timeoutMs) <= 0) return false;
  }
  return true;
}

// One command per connection, as clamd serves them, but inside an IDSESSION, which goes on until
// END, a close, or a command that closes.
bool Connection::serveReadable() {
  if (readMore() != Read::kData) return false;
  for (;;) {
    const ParsedCommand parsed = parseCommand(buffer_);
    if (parsed.state == ParseState::kTooLong) {
      sendReply(kCommandTooLongReply, Terminator::kNewline);
      return false;
    }
    if (parsed.state == ParseState::kNeedMore) {
      const Read next = inSession_ ? awaitNextRequest() : Read::kTimedOut;
      if (next == Read::kClosed) return false;
      if (next != Read::kData) return true;
      continue;
    }
    buffer_.erase(0, parsed.consumed);
    if (inSession_) ++requestId_;
    if (!handle(parsed.command)) return false;
    if (!inSession_) return false;
  }
}

// A client in a session sends its next request as soon as it has read the reply, and a client
// thread woken by the reply takes some tens of microseconds to do so on a loaded virtual machine.
// Waiting for it here awake (150 us at most) keeps the session on this thread and spares the
// round through the epoll set and the wake-up of a sleeping thread; a client that sends nothing
// so soon is parked as any other. With 8 clients in sessions it measured some 8% more scans
// than a 40 us wait.
Connection::Read Connection::awaitNextRequest() {
  constexpr auto kSpin = std::chrono::microseconds(150);
  const auto until = Clock::now() + kSpin;
  Read read = Read::kTimedOut;
  for (;;) {
    read = readMore(0);
    if (read != Read::kTimedOut || Clock::now() >= until) return read;
    // A thread waiting for its processor (the client's among them) runs first.
    ::sched_yield();
  }
}

bool Connection::handle(const DaemonCommand& command) {
  const Terminator t = command.terminator;
  if (inSession_ && (!command.prefixed || !allowedInSession(command.kind))) {
    sendReply(kUnknownCommandReply, t);
    return false;
  }
  switch (command.kind) {
    case CommandKind::kPing:
      return sendReply("PONG", t);
    case CommandKind::kVersion:
      return sendReply(server_.versionLine(), t);
    case CommandKind::kVersionCommands:
      return sendReply(server_.versionLine() + "| COMMANDS: " + kCommandList, t);
    case CommandKind::kStats:
      return sendReply(server_.stats(), t);
    case CommandKind::kReload:
      server_.requestReload();
      return sendReply("RELOADING", t);
    case CommandKind::kShutdown:
      server_.log().line("SHUTDOWN from " + peer());
      server_.requestStop();
      return false;
    case CommandKind::kIdSession:
      inSession_ = true;
      requestId_ = 0;
      return true;
    case CommandKind::kEnd:
      return false;
    case CommandKind::kInstream:
    case CommandKind::kJsonInstream:
      return scanStream(command);
    case CommandKind::kFildes:
    case CommandKind::kJsonFildes:
      return scanPassedDescriptor(command);
    case CommandKind::kScan:
    case CommandKind::kContScan:
    case CommandKind::kMultiScan:
      return scanPaths(command);
    case CommandKind::kUnknown:
      sendReply(kUnknownCommandReply, t);
      return false;
  }
  return false;
}

// The chunks of an INSTREAM written into an anonymous memory file as they come, which the scan
// then reads as it reads any package file.
bool Connection::scanStream(const DaemonCommand& command) {
  UniqueFd file(::memfd_create("amscan-stream", MFD_CLOEXEC));
  if (!file.valid())
    return sendReply("stream: cannot make a memory file ERROR", command.terminator);
  const uint64_t most = server_.options().maxStreamBytes;
  uint64_t total = 0;
  // The buffer is consumed from `used` on and cut once per read, not once per chunk: chunks are
  // often much smaller than a read.
  size_t used = 0;
  const auto consumeAll = [&] {
    buffer_.erase(0, used);
    used = 0;
  };
  for (;;) {
    while (buffer_.size() - used < 4) {
      consumeAll();
      if (readMore() != Read::kData) return false;
    }
    uint32_t remaining = *chunkLength(std::string_view(buffer_).substr(used));
    used += 4;
    if (remaining == 0) break;
    if (remaining > most - total) {
      sendReply(kStreamLimitReply, command.terminator);
      return false;
    }
    total += remaining;
    while (remaining > 0) {
      bool written = true;
      if (used == buffer_.size()) {
        consumeAll();
        const Read read = readStraight(file.get(), remaining, written);
        if (read == Read::kClosed || read == Read::kTimedOut) return false;
      } else {
        const size_t n = std::min<size_t>(remaining, buffer_.size() - used);
        written =
            writeAll(file.get(), {reinterpret_cast<const uint8_t*>(buffer_.data() + used), n});
        used += n;
        remaining -= static_cast<uint32_t>(n);
      }
      if (!written) {
        return sendReply("stream: cannot hold the stream ERROR", command.terminator) && false;
      }
    }
  }
  consumeAll();
  ::lseek(file.get(), 0, SEEK_SET);
  return scanAndReply(std::move(file), command);
}

// The descriptor comes with the byte that follows the command (or with the command itself); that
// byte carries nothing else.
bool Connection::scanPassedDescriptor(const DaemonCommand& command) {
  if (!isUnix_) {
    sendReply("FILDES needs a Unix socket ERROR", command.terminator);
    return false;
  }
  for (;;) {
    if (!passed_.empty() && !buffer_.empty()) break;
    if (passed_.empty() && !buffer_.empty()) {
      sendReply("fd: no descriptor was passed ERROR", command.terminator);
      return false;
    }
    if (readMore() != Read::kData) return false;
  }
  buffer_.erase(0, 1);
  UniqueFd package = std::move(passed_.front());
  passed_.pop_front();
  return scanAndReply(std::move(package), command);
}

// `fd` must stay open until the future is ready; an invalid future when the queue is full.
std::future<Connection::Scanned> Connection::submitScan(int fd) {
  auto done = std::make_shared<std::promise<Scanned>>();
  std::future<Scanned> future = done->get_future();
  std::shared_ptr<const amscan::Scanner> scanner = server_.database().current();
  const bool queued = server_.pool().trySubmit([done, scanner, fd] {
    Scanned scanned;
    scanned.status = scanner->scanDescriptor(fd, {}, &scanned.result);
    done->set_value(std::move(scanned));
  });
  if (queued) return future;
  server_.log().line("queue full: refused a scan from " + peer());
  return {};
}

// The reply line to the scan of the package called `name`.
std::string Connection::verdictOf(const std::string& name, const Scanned& scanned) {
  if (!scanned.status.ok()) return name + ": " + scanned.status.toString() + " ERROR";
  return verdictText(name, scanned.result);
}

// Counts and logs a scan answered with `verdict`; the size logged is the one the scan saw.
void Connection::account(const std::string& verdict, Clock::time_point start,
                         const Scanned& scanned) {
  Counters& counters = server_.counters();
  const std::chrono::duration<double> seconds = Clock::now() - start;
  server_.metrics().recordScan(scanned.status.ok() ? &scanned.result : nullptr, seconds.count());
  if (!scanned.status.ok()) {
    ++counters.errors;
    server_.log().line("scan peer=\"" + peer() + "\" failed: " + scanned.status.toString());
    return;
  }
  const amscan::ScanResult& r = scanned.result;
  ++counters.scans;
  if (r.detected()) ++counters.detections;
  if (!r.detected() && !r.complete()) ++counters.errors;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  server_.log().line("scan peer=\"" + peer() + "\" bytes=" + std::to_string(r.packageSize()) +
                     " reply=\"" + verdict + "\" analysis=" + std::to_string(r.analysisStatus()) +
                     " ms=" + std::to_string(ms.count()));
}

bool Connection::scanHere(int fd, Scanned& scanned) {
  const std::shared_ptr<const amscan::Scanner> scanner = server_.database().current();
  if (server_.pool().run(
          [&] { scanned.status = scanner->scanDescriptor(fd, {}, &scanned.result); })) {
    return true;
  }
  server_.log().line("queue full: refused a scan from " + peer());
  return false;
}

bool Connection::scanAndReply(UniqueFd package, const DaemonCommand& command) {
  const auto start = Clock::now();
  Scanned scanned;
  if (!scanHere(package.get(), scanned)) {
    return sendReply(std::string("stream: ") + kQueueFullReply, command.terminator);
  }
  package.reset();
  const std::string verdict = verdictOf("stream", scanned);
  const bool json =
      command.kind == CommandKind::kJsonInstream || command.kind == CommandKind::kJsonFildes;
  // Answered first, counted and logged after: the client does not wait for the log.
  const bool sent =
      sendReply(json && scanned.status.ok() ? resultJson("stream", scanned.result) : verdict,
                command.terminator);
  account(verdict, start, scanned);
  return sent;
}

// The packages a path names, scanned a window at a time (one; the pool's threads for MULTISCAN)
// and answered in walk order: one reply per package detected or refused, "PATH: OK" when there is
// none. SCAN stops at the first detection, as clamd's does.
bool Connection::scanPaths(const DaemonCommand& command) {
  const Terminator t = command.terminator;
  const std::vector<std::string>& roots = server_.scanRoots();
  if (roots.empty()) {
    return sendReply(command.path + ": scanning by path is off (serve --scan-root) ERROR", t);
  }
  const size_t window = command.kind == CommandKind::kMultiScan ? server_.pool().threads() : 1;
  const bool firstDetection = command.kind == CommandKind::kScan;
  bool replied = false;
  bool found = false;
  bool broken = false;
  std::vector<RootedFile> batch;
  // Scans the batch, then answers it; false when the walk is to stop.
  const auto flush = [&] {
    const auto start = Clock::now();
    std::vector<std::future<Scanned>> futures;
    for (RootedFile& file : batch) {
      futures.push_back(file.fd.valid() ? submitScan(file.fd.get()) : std::future<Scanned>());
    }
    std::vector<std::string> replies;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string reply = pathReply(batch[i], futures[i], start);
      if (!reply.empty() && !found) replies.push_back(reply);
      if (firstDetection && reply.size() > 6 && reply.compare(reply.size() - 6, 6, " FOUND") == 0) {
        found = true;
      }
    }
    batch.clear();
    for (const std::string& reply : replies) {
      replied = true;
      if (!sendReply(reply, t)) {
        broken = true;
        break;
      }
    }
    return !found && !broken;
  };
  visitUnderRoots(roots, command.path, [&](RootedFile& file) {
    batch.push_back(std::move(file));
    return batch.size() < window || flush();
  });
  if (!batch.empty()) flush();
  if (broken) return false;
  return replied || sendReply(command.path + ": OK", t);
}

// The reply to one package of a path: empty for a clean package analysed in full. Waits for the
// scan, so that the descriptor is not closed under it.
std::string Connection::pathReply(const RootedFile& file, std::future<Scanned>& future,
                                  Clock::time_point start) {
  if (!file.fd.valid()) return file.path + ": " + file.error + " ERROR";
  if (!future.valid()) return file.path + ": " + kQueueFullReply;
  const Scanned scanned = future.get();
  const std::string verdict = verdictOf(file.path, scanned);
  account(verdict, start, scanned);
  const bool clean = scanned.status.ok() && !scanned.result.detected() && scanned.result.complete();
  return clean ? std::string() : verdict;
}

std::string Server::metricsText() {
  const std::shared_ptr<const amscan::Scanner> scanner = database_.current();
  const ServedDatabase::Reloads reloads = database_.reloads();
  DatabaseFacts facts;
  facts.dataVersion = scanner->dataVersion();
  facts.records = scanner->recordCount();
  const int64_t modified = database_.modifiedAt();
  facts.ageSeconds = modified == 0 ? 0 : static_cast<double>(std::time(nullptr) - modified);
  facts.reloads = reloads.done;
  facts.failedReloads = reloads.failed;
  return metrics_.text(facts);
}

std::string Server::stats() {
  unsigned connections = 0;
  {
    MutexLock lock(&connectionsMutex_);
    connections = connections_;
  }
  const std::shared_ptr<const amscan::Scanner> scanner = database_.current();
  const ServedDatabase::Reloads reloads = database_.reloads();
  const size_t busy = pool_.busy();
  return "POOLS: 1\n\nSTATE: VALID PRIMARY\nTHREADS: live " + std::to_string(busy) + "  idle " +
         std::to_string(pool_.threads() - busy) + " max " + std::to_string(pool_.threads()) +
         " idle-timeout " + std::to_string(options_.idleSeconds) +
         "\nQUEUE: " + std::to_string(pool_.queued()) + " items max " +
         std::to_string(options_.maxQueue) + "\nCONNECTIONS: " + std::to_string(connections) +
         " max " + std::to_string(options_.maxConnections) +
         "\nSCANS: " + std::to_string(counters_.scans) + " detections " +
         std::to_string(counters_.detections) + " errors " + std::to_string(counters_.errors) +
         "\nDATABASE: " + scanner->databasePath() + " version " + database_.version() +
         " records " + std::to_string(scanner->recordCount()) +
         "\nRELOADS: " + std::to_string(reloads.done) + " failed " +
         std::to_string(reloads.failed) +
         (reloads.failed == 0 ? "" : "\nLAST-FAILED-RELOAD: " + reloads.lastFailure) +
         "\nMEMSTATS: resident " + std::to_string(residentBytes() / 1024) + "K\nEND";
}

bool Server::start() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  stopPipe_[0].reset(ends[0]);
  stopPipe_[1].reset(ends[1]);
  std::string badRoot;
  if (!resolveScanRoots(options_.scanRoots, scanRoots_, badRoot)) {
    log_.line(badRoot);
    return false;
  }
  const amscan::Status loaded = database_.load(false);
  if (!loaded.ok()) {
    log_.line("the database does not load: " + database_.failureText(loaded));
    return false;
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    log_.line(std::string("cannot make an epoll set: ") + std::strerror(errno));
    return false;
  }
  const std::shared_ptr<const amscan::Scanner> scanner = database_.current();
  log_.line("loaded " + options_.databasePath + ": " + std::to_string(scanner->recordCount()) +
            " records, data version/date " + database_.version());
  adoptInherited();
  if ((listeners_.empty() || options_.socketGiven) && !listenUnix()) return false;
  if (!options_.tcpAddress.empty() && !listenTcp()) return false;
  if (!options_.metricsAddress.empty()) {
    std::string error;
    if (!metricsEndpoint_.start(
            options_.metricsAddress, [this] { return metricsText(); }, error)) {
      log_.line(error);
      return false;
    }
    log_.line("metrics on http://" + options_.metricsAddress + "/metrics");
  }
  if (!watch(stopFd(), kStopKey, true)) return false;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    ::fcntl(listeners_[i].fd.get(), F_SETFL, O_NONBLOCK);
    if (!watch(listeners_[i].fd.get(), kFirstListenerKey + i, true)) return false;
  }
  started_ = true;
  reloader_ = std::thread([this] { reloadLoop(); });
  reaper_ = std::thread([this] { reapParked(); });
  keepAThreadWaiting();
  return true;
}

void Server::adoptInherited() {
  for (const int fd : options_.inheritedSockets) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Listener listener;
    listener.fd.reset(fd);
    listener.isUnix = address.ss_family == AF_UNIX;
    listeners_.push_back(std::move(listener));
    log_.line("listening on the inherited socket " + std::to_string(fd));
  }
}

// A socket file left by a server that is gone is replaced; one a live server answers on is not.
bool Server::listenUnix() {
  const std::string& path = options_.socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    log_.line("the socket path is too long: " + path);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(probe.get(), generic, sizeof address) == 0) {
    log_.line("a server already answers on " + path);
    return false;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  Listener listener;
  listener.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t mask = ::umask(0117);
  const bool bound = ::bind(listener.fd.get(), generic, sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::chmod(path.c_str(), 0660) != 0 || ::listen(listener.fd.get(), 128) != 0) {
    log_.line("cannot listen on " + path + ": " + std::strerror(errno));
    return false;
  }
  listener.isUnix = true;
  listener.unlinkOnExit = path;
  listeners_.push_back(std::move(listener));
  log_.line("listening on " + path);
  return true;
}

// Only a loopback address: the protocol carries no authentication, so anyone who can connect
// can scan, reload and shut the service down.
bool Server::listenTcp() {
  const std::string& text = options_.tcpAddress;
  const size_t colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127 || port.empty() || *end != '\0' ||
      number == 0 || number > 65535) {
    log_.line("--tcp takes a loopback address and a port, such as 127.0.0.1:3310: " + text);
    return false;
  }
  address.sin_port = htons(static_cast<uint16_t>(number));
  Listener listener;
  listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd.get(), 128) != 0) {
    log_.line("cannot listen on " + text + ": " + std::strerror(errno));
    return false;
  }
  listeners_.push_back(std::move(listener));
  log_.line("warning: listening on " + text +
            " over TCP; the protocol carries no authentication: every local user can scan, "
            "reload and shut down the service");
  return true;
}

// The serving threads do the work; this one waits for the stop and drains.
void Server::run() {
  pollfd stopEnd{stopFd(), POLLIN, 0};
  while (!stopping_) {
    if (::poll(&stopEnd, 1, -1) < 0 && errno != EINTR) break;
  }
  stop();
}

// Arms `fd` for one event (EPOLLONESHOT: the thread that takes it owns what it stands for until
// it arms it again). The stop pipe stays ready for every thread.
bool Server::watch(int fd, uint64_t key, bool added) {
  epoll_event event{};
  event.events = key == kStopKey ? EPOLLIN : EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0)
    return true;
  log_.line(std::string("cannot watch a descriptor: ") + std::strerror(errno));
  return false;
}

// A client sends its command right after connecting, so it is usually there by the time the
// connection is accepted: it is then served at once, without a round through the epoll set.
void Server::acceptFrom(size_t index) {
  const Listener& listener = listeners_[index];
  UniqueFd client(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int acceptError = errno;
  if (!client.valid()) {
    // Out of descriptors the listener stays readable: wait a little instead of spinning.
    if (acceptError == EMFILE || acceptError == ENFILE) ::usleep(10 * 1000);
    watch(listener.fd.get(), kFirstListenerKey + index, false);
    return;
  }
  bool refused = false;
  {
    MutexLock lock(&connectionsMutex_);
    refused = connections_ >= options_.maxConnections;
    if (!refused) ++connections_;
  }
  // Armed again only once this connection is counted, so that the thread accepting the next one
  // sees the count with it (connections are accepted one at a time, in the order they came).
  watch(listener.fd.get(), kFirstListenerKey + index, false);
  if (refused) {
    const std::string reply = "MAX CONNECTIONS EXCEEDED ERROR\n";
    if (::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // the client is gone already: nothing to tell it
    }
    return;
  }
  auto connection = std::make_unique<Connection>(*this, std::move(client), listener.isUnix);
  pollfd in{connection->fd(), POLLIN, 0};
  if (::poll(&in, 1, 0) > 0) {
    serve(std::move(connection));
  } else {
    park(std::move(connection));
  }
}

void Server::park(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> closing;  // closed once the lock is released
  MutexLock lock(&parkMutex_);
  if (parkingClosed_ || stopping_) {
    closing = std::move(connection);
    return;
  }
  const bool added = connection->id == 0;
  if (added) connection->id = nextId_++;
  const uint64_t id = connection->id;
  const int fd = connection->fd();
  parked_[id] = Parked{std::move(connection), Clock::time_point()};
  Parked& parked = parked_[id];
  parked.deadline = parked.connection->deadline();
  // Armed under the lock: the thread that takes the event finds the connection in parked_, and
  // the reaper cannot close the descriptor while it is being armed.
  if (!watch(fd, id, added)) {
    closing = std::move(parked.connection);
    parked_.erase(id);
  }
}

void Server::serve(std::unique_ptr<Connection> connection) {
  keepAThreadWaiting();
  if (connection->serveReadable()) park(std::move(connection));
}

// A connection's event: the thread takes it out of the parked set (unless the reaper closed it
// first) and serves it; a listener's: one accept.
void Server::takeEvent(uint64_t key) {
  if (key == kStopKey) return;
  if (key >= kFirstListenerKey) {
    if (key - kFirstListenerKey < listeners_.size()) acceptFrom(key - kFirstListenerKey);
    return;
  }
  std::unique_ptr<Connection> connection;
  {
    MutexLock lock(&parkMutex_);
    const auto found = parked_.find(key);
    if (found == parked_.end()) return;
    connection = std::move(found->second.connection);
    parked_.erase(found);
  }
  serve(std::move(connection));
}

// One serving thread: waits for an event and handles it, until the stop. A thread that finds no
// event for a while ends when others wait too.
void Server::serveEvents() {
  constexpr int kRetireMs = 30 * 1000;
  constexpr unsigned kThreadsKept = 2;
  // Counted as waiting from its start (startThreadLocked) and after each event it handled.
  bool served = false;
  for (;;) {
    epoll_event event{};
    int n = served ? awaitEventAwake(event) : 0;
    if (n == 0) n = ::epoll_wait(epoll_.get(), &event, 1, kRetireMs);
    served = n == 1;
    bool retire = false;
    {
      MutexLock lock(&threadsMutex_);
      --waitingThreads_;
      retire = n == 0 && waitingThreads_ >= kThreadsKept;
      if (stopping_ || retire) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (n < 0 && errno != EINTR) {
      log_.line(std::string("epoll_wait failed: ") + std::strerror(errno));
      ::usleep(10 * 1000);
    }
    if (n == 1) takeEvent(event.data.u64);
    MutexLock lock(&threadsMutex_);
    ++waitingThreads_;
  }
}

// A thread that has just served waits for the next event awake for a while (one such thread at a
// time), so that a client that sends again soon does not wait for a sleeping thread to wake: on
// a virtual machine that wake-up costs tens of microseconds. Only while no scan runs: when scans
// do, the processors are theirs. 0 when no event came.
int Server::awaitEventAwake(epoll_event& event) {
  constexpr auto kSpin = std::chrono::microseconds(1000);
  if (pool_.busy() > 0 || spinning_.exchange(true)) return 0;
  const Clock::time_point until = Clock::now() + kSpin;
  int n = 0;
  for (;;) {
    n = ::epoll_wait(epoll_.get(), &event, 1, 0);
    if (n != 0 || stopping_ || Clock::now() >= until) break;
    ::sched_yield();
  }
  spinning_ = false;
  return n < 0 ? 0 : n;
}

// Called before a thread goes to serve: when no other thread waits for events, one more is
// started, so a client that stalls a thread never holds up the others.
void Server::keepAThreadWaiting() {
  MutexLock lock(&threadsMutex_);
  if (waitingThreads_ == 0 && !threadsClosed_ && !stopping_) startThreadLocked();
}

void Server::startThreadLocked() {
  // The threads that ended are joined here, where the list is changed anyway.
  for (const std::thread::id id : finished_) {
    const auto ended = std::find_if(threads_.begin(), threads_.end(),
                                    [id](const std::thread& t) { return t.get_id() == id; });
    if (ended == threads_.end()) continue;
    ended->join();
    threads_.erase(ended);
  }
  finished_.clear();
  try {
    threads_.emplace_back([this] { serveEvents(); });
    ++waitingThreads_;  // counted at once, so that the next caller does not start another
  } catch (const std::system_error& e) {
    // No thread could be made: this one serves on, and the next event waits for it.
    log_.line(std::string("cannot start a serving thread: ") + e.what());
  }
}

// Closes the parked connections whose deadline passed, a few times a second; all of them at the
// stop.
void Server::reapParked() {
  std::vector<std::unique_ptr<Connection>> closing;  // closed once the lock is released
  for (;;) {
    closing.clear();
    MutexLock lock(&parkMutex_);
    if (stopping_) break;
    reaperWake_.wait_for(parkMutex_, std::chrono::milliseconds(200));
    const Clock::time_point now = Clock::now();
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.deadline <= now) {
        closing.push_back(std::move(it->second.connection));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  MutexLock lock(&parkMutex_);
  parkingClosed_ = true;
  for (auto& [id, parked] : parked_) closing.push_back(std::move(parked.connection));
  parked_.clear();
}

// Loads beside the database in use and swaps when loaded; requests that come during a load are
// served by one more load after it. Every watchSeconds the file is looked at too, and a file
// replaced is loaded as RELOAD would.
void Server::reloadLoop() {
  const auto watch = std::chrono::seconds(options_.watchSeconds);
  for (;;) {
    bool asked = false;
    {
      MutexLock lock(&reloadMutex_);
      if (!reloadWanted_ && !stopping_) {
        if (watch.count() == 0) {
          reloadReady_.wait(reloadMutex_);
        } else {
          reloadReady_.wait_for(reloadMutex_, watch);
        }
      }
      if (stopping_) return;
      asked = reloadWanted_;
      reloadWanted_ = false;
    }
    if (!asked && (watch.count() == 0 || !database_.changed())) continue;
    log_.line(std::string(asked ? "reloading " : "the database file changed: reloading ") +
              options_.databasePath);
    const amscan::Status status = database_.load(true);
    if (status.ok()) {
      log_.line("reloaded: data version/date " + database_.version() + ", " +
                std::to_string(database_.current()->recordCount()) + " records");
    } else {
      log_.line("the reload failed, the database loaded before stays in use: " +
                database_.failureText(status));
    }
  }
}

// Closes the parked connections, lets each serving thread end its command, stops accepting, then
// waits for the scans queued.
void Server::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  requestStop();
  reaperWake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Every serving thread sees the stop pipe once it is done with its connection.
  std::list<std::thread> threads;
  {
    MutexLock lock(&threadsMutex_);
    threadsClosed_ = true;
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  closeListeners();
  {
    MutexLock lock(&connectionsMutex_);
    while (connections_ > 0) connectionsDone_.wait(connectionsMutex_);
  }
  pool_.stop();
  metricsEndpoint_.stop();
  requestReload();
  if (reloader_.joinable()) reloader_.join();
  log_.line("stopped");
}

// The socket files this process made go with their listeners.
void Server::closeListeners() {
  for (Listener& listener : listeners_) {
    if (!listener.unlinkOnExit.empty()) ::unlink(listener.unlinkOnExit.c_str());
  }
  listeners_.clear();
}

// The signals are taken by a thread of their own, so that no handler runs inside a scan.
void takeSignals(Server& server, std::atomic<bool>& done) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  const timespec wait{0, 200L * 1000 * 1000};
  while (!done) {
    const int s = ::sigtimedwait(&set, nullptr, &wait);
    if (s == SIGHUP) {
      server.log().line("SIGHUP: reload");
      server.requestReload();
    } else if (s == SIGTERM || s == SIGINT) {
      server.log().line(std::string(s == SIGTERM ? "SIGTERM" : "SIGINT") + ": draining");
      server.requestStop();
    }
  }
}

}  // namespace

amscan::Options scannerOptions(const ScanOptions& settings) {
  amscan::Options options;
  options.passphrase = settings.passphrase;
  const ApkOptions& apk = settings.apk;
  options.limits = {apk.maxZipEntries, apk.maxDirectoryBytes, apk.maxDexImages,
                    apk.maxEntryBytes, apk.maxTotalBytes,     apk.maxNameBytes};
  options.strictFormats = apk.strictFormats;
  options.targetSdk = apk.targetSdk;
  return options;
}

std::vector<int> inheritedSockets(const char* listenPid, const char* listenFds) {
  if (listenPid == nullptr || listenFds == nullptr) return {};
  char* end = nullptr;
  const long pid = std::strtol(listenPid, &end, 10);
  if (*end != '\0' || pid != static_cast<long>(::getpid())) return {};
  const long count = std::strtol(listenFds, &end, 10);
  if (*end != '\0' || count <= 0 || count > 64) return {};
  constexpr int kFirstInherited = 3;  // SD_LISTEN_FDS_START
  std::vector<int> fds;
  for (long i = 0; i < count; ++i) fds.push_back(kFirstInherited + static_cast<int>(i));
  return fds;
}

namespace {

// The key files of --trusted as the API takes them (PEM texts), and as the signature checks
// take them, to say why a database is refused; false with the file named on `log`.
bool readServeKeys(ServeOptions& options, TrustedKeys& trusted, std::ostream& log) {
  if (options.trustedKeyFiles.empty()) return true;
  if (!readTrustedKeyFiles(options.trustedKeyFiles, trusted, log)) return false;
  trusted.signedFilesOnly = !options.allowUnsigned;
  options.scanner.trustedKeys.clear();
  for (const Ed25519PublicKey& key : trusted.keys)
    options.scanner.trustedKeys.push_back(key.toPem());
  options.scanner.signedFilesOnly = trusted.signedFilesOnly;
  return true;
}

}  // namespace

int runServe(const ServeOptions& given, std::ostream& log) {
  ServeOptions options = given;
  TrustedKeys trusted;
  if (!readServeKeys(options, trusted, log)) return kExitError;
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Server server(options, trusted, log);
  if (!server.start()) return kExitError;
  std::atomic<bool> done{false};
  std::thread signals([&server, &done] { takeSignals(server, done); });
  server.run();
  done = true;
  signals.join();
  return kExitClean;
}

}  // namespace kiln
