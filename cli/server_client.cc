#include "cli/server_client.h"

#include "base/unique_fd.h"
#include "cli/output_text.h"
#include "cli/package_request.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace kiln {
namespace {

using nlohmann::json;

// The longest reply read: a result is a few kilobytes, however many notes it holds.
constexpr size_t kMaxReplyBytes = 4 << 20;

// How the error of a package that is no zip archive begins, as a local scan says it.
const std::string kNotAnApk = "not an APK: ";

// A connection to the service with both time-outs set; invalid with `error` said when none.
UniqueFd connectTo(const std::string& path, unsigned seconds, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path is too long: " + path;
    return UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot reach the service at " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  const timeval limit{static_cast<time_t>(seconds), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The request number a reply inside a session begins with ("12: "), removed; false when it is
// not `expected`.
bool takeRequestNumber(std::string& reply, uint64_t expected) {
  uint64_t number = 0;
  const char* end = reply.data() + reply.size();
  const auto [at, failure] = std::from_chars(reply.data(), end, number);
  if (failure != std::errc() || number != expected || end - at < 2 || at[0] != ':' ||
      at[1] != ' ') {
    return false;
  }
  reply.erase(0, static_cast<size_t>(at + 2 - reply.data()));
  return true;
}

// The reply up to its NUL terminator; false when the service closed or stalled before it. With
// `spin`, the first bytes are waited for awake a while (recv that does not wait, again and
// again) before the thread sleeps on the socket: a thread woken from sleep on this kind of
// machine starts some tens of microseconds late, a noticeable part of a small package's scan.
bool readReply(int socket, std::string& reply, bool spin) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(1000);
  const Clock::time_point until = spin ? Clock::now() + kSpin : Clock::time_point();
  char buffer[16 * 1024];
  while (reply.size() < kMaxReplyBytes) {
    const bool awake = spin && reply.empty() && Clock::now() < until;
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, awake ? MSG_DONTWAIT : 0);
    if (n < 0 && awake && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::sched_yield();  // a thread waiting for this processor runs first
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
    const size_t end = reply.find('\0');
    if (end != std::string::npos) {
      reply.resize(end);
      return true;
    }
  }
  return false;
}

bool readText(const json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  return found != object.end() && textFromJson(*found, out);
}

template <class Number>
bool readNumber(const json& object, const char* key, Number& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return false;
  out = found->get<Number>();
  return true;
}

bool readFlag(const json& object, const char* key, bool& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

bool readRequest(const json& request, ApkKey& key) {
  return readText(request, "packageName", key.packageName) &&
         readNumber(request, "versionCode", key.versionCode) &&
         readNumber(request, "apkSize", key.apkSize) && readText(request, "certMd5", key.certMd5);
}

bool readVerdict(const json& verdict, AvScanResult& r) {
  return readNumber(verdict, "recordId", r.virusId) &&
         readNumber(verdict, "category", r.category) && readText(verdict, "name", r.text5) &&
         readText(verdict, "description", r.text6) && readText(verdict, "label", r.text8) &&
         readText(verdict, "advice", r.text10) && readNumber(verdict, "reportedNumber", r.number4);
}

bool readAnalysis(const nlohmann::ordered_json& analysis, Outcome& o) {
  ServedAnalysis served;
  AvScanResult& r = o.result;
  if (!readNumber(analysis, "analysisStatus", r.analysisStatus) ||
      !readText(analysis, "analysisReason", served.reason) ||
      !readFlag(analysis, "complete", o.complete)) {
    return false;
  }
  r.analysisReason = served.reason;
  served.details = analysis;
  o.served = std::move(served);
  return true;
}

// A package the service could not open as a zip archive is one the local scan refuses before
// scanning ("not an APK: ..."): an error, not an incomplete analysis.
void refuseUnopened(Outcome& o) {
  if ((o.result.analysisStatus & kAnalysisPackageUnreadable) == 0 || o.detected) return;
  for (const json& note : o.served->details.value("notes", json::array())) {
    if (note.value("code", "") != "package-not-opened") continue;
    o.error = kNotAnApk + note.value("text", "");
    o.errorCode = ScanErrorCode::kNotApk;
    o.served.reset();
    return;
  }
}

bool outcomeFromJson(const std::string& reply, Outcome& o) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return false;
  const json plain = parsed;
  const json* request = member(plain, "request");
  const json* verdict = member(plain, "verdict");
  const auto analysis = parsed.find("analysis");
  if (request == nullptr || verdict == nullptr || analysis == parsed.end() ||
      !analysis->is_object()) {
    return false;
  }
  if (!readRequest(*request, o.result.apkKey) || !readVerdict(*verdict, o.result) ||
      !readFlag(plain, "detected", o.detected) || !readAnalysis(*analysis, o)) {
    return false;
  }
  refuseUnopened(o);
  return true;
}

}  // namespace

bool sendWithDescriptor(int socket, std::string_view bytes, int passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  while (!bytes.empty()) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (passed >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    }
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    passed = -1;
  }
  return true;
}

bool outcomeFromReply(const std::string& reply, Outcome& o) {
  constexpr std::string_view kName = "stream: ";
  constexpr std::string_view kError = " ERROR";
  const std::string_view text = reply;
  if (!text.empty() && text.front() == '{') {
    if (outcomeFromJson(reply, o)) {
      o.result.apkKey.apkPath = o.path;
      return true;
    }
  } else if (text.size() >= kName.size() + kError.size() && text.substr(0, kName.size()) == kName &&
             text.substr(text.size() - kError.size()) == kError) {
    o.error = std::string(text.substr(kName.size(), text.size() - kName.size() - kError.size()));
    return true;
  }
  o.error = "the service answered with no result: " + excerpt(text);
  return false;
}

ServerClient::~ServerClient() {
  MutexLock lock(&mutex_);
  for (const Session& session : idle_) {
    if (::send(session.socket.get(), "zEND", 5, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // the service has gone already: the close says the same
    }
  }
}

bool ServerClient::openSession(Session& session, std::string& error) const {
  session.sent = 0;
  session.socket = connectTo(socketPath_, timeoutSeconds_, error);
  if (!session.socket.valid()) return false;
  if (sendWithDescriptor(session.socket.get(), std::string_view("zIDSESSION\0", 11), -1))
    return true;
  error = "the service at " + socketPath_ + " closed the connection: " + std::strerror(errno);
  session.socket.reset();
  return false;
}

bool ServerClient::requestOn(Session& session, std::string_view command, int passed,
                             std::string& reply, std::string& error) const {
  if (!session.socket.valid() && !openSession(session, error)) return false;
  reply.clear();
  ++session.sent;
  // Only a request alone in flight waits awake: with several, the processors are the scans'.
  const bool alone = inFlight_.fetch_add(1) == 0;
  const bool answered = sendWithDescriptor(session.socket.get(), command, passed) &&
                        readReply(session.socket.get(), reply, alone);
  inFlight_.fetch_sub(1);
  if (!answered) {
    error = "the service at " + socketPath_ +
            " did not answer: " + (errno == EAGAIN ? "timed out" : std::strerror(errno));
    session.socket.reset();
    return false;
  }
  if (!takeRequestNumber(reply, session.sent)) {
    error = "the service at " + socketPath_ + " answered request " + std::to_string(session.sent) +
            " of its session with: " + excerpt(reply);
    session.socket.reset();
    return false;
  }
  return true;
}

bool ServerClient::request(std::string_view command, int passed, std::string& reply,
                           std::string& error) const {
  Session session;
  {
    MutexLock lock(&mutex_);
    if (!idle_.empty()) {
      session = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  const bool kept = session.socket.valid();
  if (!requestOn(session, command, passed, reply, error)) {
    // A kept connection may have been closed by the service meanwhile (its idle time-out): the
    // request goes once more over a new one. Scanning a package twice changes nothing.
    if (!kept) return false;
    error.clear();
    if (!requestOn(session, command, passed, reply, error)) return false;
  }
  MutexLock lock(&mutex_);
  idle_.push_back(std::move(session));
  return true;
}

bool ServerClient::reachable(std::string& error) const {
  std::string reply;
  if (!request(std::string_view("zPING\0", 6), -1, reply, error)) return false;
  if (reply != "PONG") {
    error = "the service at " + socketPath_ + " answered PING with " + excerpt(reply);
    return false;
  }
  return true;
}

// The byte after the command carries the descriptor; the service reads it and nothing else.
void ServerClient::scanFile(const std::string& file, Outcome& o) const {
  const UniqueFd package(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!package.valid()) {
    o.error = std::strerror(errno);
    o.errorCode = ScanErrorCode::kCannotOpen;
    return;
  }
  std::string reply;
  if (!request(std::string_view("zJSCAN FILDES\0\0", 15), package.get(), reply, o.error)) return;
  outcomeFromReply(reply, o);
  // The service reads the descriptor and cannot say why it is no archive; the reader's words
  // come from the file, as a local scan gives them.
  struct stat info {};
  if (o.errorCode == ScanErrorCode::kNotApk && ::fstat(package.get(), &info) == 0) {
    o.error = kNotAnApk + whyNotArchive(file, static_cast<uint64_t>(info.st_size));
  }
}

}  // namespace kiln
