/*
 * Serves the metrics text over plain HTTP from one background thread. start() parses the address,
 * opens the listener and a pipe, then starts the thread, which waits in serve() for a connection
 * or a byte on the pipe. Each connection goes through answer(), which reads the request head,
 * picks the reply by the request line and sends it before the next connection is accepted. stop()
 * writes the pipe byte, joins the thread and only then closes the listener.
 */
#include "cli/metrics_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiln {
namespace {

using Clock = std::chrono::steady_clock;

// The request head, up to its blank line; empty when it does not come in time or in bounds.
std::string readHead(int client) {
  // The deadline is fixed once and the time left is worked out anew on each pass, so a client
  // sending a byte at a time gains no extra time.
  std::string head;
  const auto deadline = Clock::now() + std::chrono::seconds(MetricsEndpoint::kRequestSeconds);
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd in{client, POLLIN, 0};
    if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) return "";
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    // The socket can turn out to have nothing to read after poll; trying again still counts
    // against the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
    // Checked after the append, so a head that is complete but over the limit is refused too.
    if (head.size() > MetricsEndpoint::kMaxRequestBytes) return "";
  }
  return head;
}

// Sends what the socket takes and goes on from there; a timeout or a failed send drops the rest
// without a word. MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
void sendAll(int client, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd out{client, POLLOUT, 0};
    if (::poll(&out, 1, MetricsEndpoint::kRequestSeconds * 1000) <= 0) return;
    const ssize_t n =
        ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string response(const char* status, const std::string& type, const std::string& body) {
  return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace

bool parseLoopbackAddress(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  in_addr address{};
  char* end = nullptr;
  const unsigned long number = std::strtoul(digits.c_str(), &end, 10);
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127 ||
      digits.empty() || *end != '\0' || number == 0 || number > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(number);
  return true;
}

bool MetricsEndpoint::start(const std::string& address, std::function<std::string()> body,
                            std::string& error) {
  std::string host;
  uint16_t port = 0;
  if (!parseLoopbackAddress(address, host, port)) {
    error = "--metrics takes a loopback address and a port, such as 127.0.0.1:9090: " + address;
    return false;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &in.sin_addr);
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int ends[2] = {-1, -1};
  // The pipe is made last, so a failed bind or listen leaves no pipe ends to close.
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(listener_.get(), 16) != 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    error = "cannot listen on " + address + " for the metrics: " + std::strerror(errno);
    listener_.reset();
    return false;
  }
  stopPipe_[0].reset(ends[0]);
  stopPipe_[1].reset(ends[1]);
  body_ = std::move(body);
  // Started last, since serve() uses the listener, the pipe and `body_` at once.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void MetricsEndpoint::stop() {
  // Not joinable before start() and after an earlier stop(), so the destructor may follow an
  // explicit stop().
  if (!thread_.joinable()) return;
  const char byte = 1;
  if (::write(stopPipe_[1].get(), &byte, 1) < 0) {
    // The pipe cannot be full: one byte is ever written.
  }
  thread_.join();
  // Closed only after the join, while no thread polls it any more.
  listener_.reset();
}

void MetricsEndpoint::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopPipe_[0].get(), POLLIN, 0}};
    // After EINTR both revents are still 0, so the loop just polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) answer(client.get());
  }
}

void MetricsEndpoint::answer(int client) const {
  const std::string head = readHead(client);
  if (head.empty()) return;
  // The space or question mark in the prefixes ends the path, so "GET /metricsX" gets the 404.
  const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
  const bool wanted = line.starts_with("GET /metrics ") || line.starts_with("GET /metrics?") ||
                      line.starts_with("GET / ");
  if (!wanted) {
    sendAll(client, response("404 Not Found", "text/plain", "not found: GET /metrics\n"));
    return;
  }
  sendAll(client, response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body_()));
}

}  // namespace kiln
