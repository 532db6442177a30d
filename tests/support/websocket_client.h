#pragma once
// A blocking WebSocket and HTTP client for tests of Kelm's loopback servers, with full control of
// the Host and Origin headers so that refusals can be tested.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kelm::support {

class WebSocketClient {
 public:
  // Connects to 127.0.0.1:port and upgrades `target`. `host` is the Host header (empty: the
  // server's own address); `origin` the Origin header (empty: none). A refused upgrade fails with
  // "refused: STATUS".
  static Result<WebSocketClient> connect(std::uint16_t port, const std::string& target, std::string host = "",
                                         std::string origin = "");

  WebSocketClient(WebSocketClient&&) noexcept;
  WebSocketClient& operator=(WebSocketClient&&) noexcept;
  ~WebSocketClient();

  Result<void> send(const std::string& text);
  // The next text message; fails when none arrives within `limit`.
  Result<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
};

// GET target from 127.0.0.1:port with the given Host header (empty: the server's own address).
Result<HttpAnswer> http_get(std::uint16_t port, const std::string& target, std::string host = "");

// Sends `request` (a whole request, its CRLFs included) byte for byte and reads one answer.
Result<HttpAnswer> http_raw(std::uint16_t port, const std::string& request);

}  // namespace kelm::support
