#pragma once
// The road of every request to the maker's services: requests built with the shared client's
// limits (10 seconds to connect, 30 for the whole exchange), sent from the blocking pool and
// recorded in the debug-call log, where calls to the maker's hosts keep no bodies.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <optional>

#include "core/result.h"
#include "net/http_client.h"

namespace kelm::cloud {

inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(30);

// A request with the shared client's settings.
net::HttpRequest cloud_request(std::string method, std::string url);

// Sends the request once and records the exchange (method, path without query, host, status,
// ok for 200..299, time taken, the transport failure's text); the error is that text.
boost::asio::awaitable<Result<net::HttpResponse>> send_logged(net::HttpRequest request);

// Records one finished exchange; for senders that judge the reply themselves.
void log_http_call(const net::HttpRequest& request, std::optional<int> status, bool ok,
                   std::chrono::milliseconds elapsed, std::optional<std::string> error,
                   std::optional<std::string> response_body);

// Sends without recording; answers the reply and the time until it was complete.
struct TimedReply {
  Result<net::HttpResponse> reply;
  std::chrono::milliseconds elapsed{0};
};
boost::asio::awaitable<TimedReply> send_timed(net::HttpRequest request);

// "400 Bad Request"; a code without a standard phrase: "499 <unknown status code>".
std::string status_text(int status);

// The first `n` characters (not bytes) of the text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kelm::cloud
