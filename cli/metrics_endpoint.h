// MetricsEndpoint: the HTTP listener of `amscan serve --metrics ADDRESS`, on a loopback address
// only (the metrics say what is scanned and found). One thread answers one request at a time:
// "GET /metrics" (or "GET /") with the text its `body` function gives, anything else 404. A
// request must come whole within kRequestSeconds and within kMaxRequestBytes, so a client that
// stalls delays the next one by that much at most, and never a scan.
//
// start(), then stop() (or destruction) from the thread that started it; `body` is called from
// the endpoint's thread and must be safe there.
#ifndef AMSCAN_CLI_METRICS_ENDPOINT_H_
#define AMSCAN_CLI_METRICS_ENDPOINT_H_

#include "base/unique_fd.h"

#include <functional>
#include <string>
#include <thread>

namespace kiln {

// "127.0.0.1:9090": an IPv4 address in 127.0.0.0/8 and a port from 1 to 65535. False otherwise.
bool parseLoopbackAddress(const std::string& text, std::string& host, uint16_t& port);

class MetricsEndpoint {
 public:
  static constexpr int kRequestSeconds = 2;
  static constexpr size_t kMaxRequestBytes = 8192;

  MetricsEndpoint() = default;
  ~MetricsEndpoint() { stop(); }
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `address` and starts answering. False with `error` said when the address is not a
  // loopback one or cannot be listened on.
  bool start(const std::string& address, std::function<std::string()> body, std::string& error);
  // Stops answering and closes the listener; nothing when not started.
  void stop();

 private:
  void serve();
  void answer(int client) const;

  std::function<std::string()> body_;
  UniqueFd listener_;
  UniqueFd stopPipe_[2];
  std::thread thread_;
};

}  // namespace kiln

#endif  // AMSCAN_CLI_METRICS_ENDPOINT_H_
