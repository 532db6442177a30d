#pragma once
// The road of every request to the maker's services: requests over the shared account client
// (its connections reused, 10 seconds to connect, 30 for the whole exchange), sent from the
// blocking pool and recorded in the debug-call log, where calls to the maker's hosts keep no
// bodies.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <optional>

#include "core/result.h"
#include "net/http_client.h"

namespace kelm::store {
class StoreLock;
}

namespace kelm::cloud {

// A request to the account service or its identity server, over the shared account client.
net::HttpRequest cloud_request(std::string method, std::string url);

// Sends the request once and records the exchange: one `called` fact named after the method and
// the kind of host, and one debug-call row (method, host with port, path without query, status,
// ok for 200..299, time until the reply was complete, the failure's text). No header and no body
// is recorded. The answer is exactly what sending gave.
boost::asio::awaitable<Result<net::HttpResponse>> send_logged(net::HttpRequest request);

// Records one finished exchange; for senders that judge the reply themselves. A request without
// method or address is recorded as "?" with path "/".
void log_http_call(const net::HttpRequest& request, std::optional<int> status, bool ok,
                   std::chrono::milliseconds elapsed, std::optional<std::string> error);

// What sending without recording answers: the reply and the time until it was complete.
struct TimedReply {
  Result<net::HttpResponse> reply;
  std::chrono::milliseconds elapsed{0};
};

// One exchange as the log records it, for a caller that writes it later, beside records of its
// own, in one commit. An empty method or address is recorded as "?" with path "/".
struct HttpCallRecord {
  std::string method;
  std::string url;
  std::optional<int> status;
  bool ok = false;
  std::chrono::milliseconds elapsed{0};
  std::optional<std::string> error;
};

// The record of a sent exchange, as `log_timed_reply` writes it.
HttpCallRecord timed_reply_record(std::string method, std::string url, const TimedReply& timed);

// Writes the record's `called` fact and its row on the debug-call log under the caller's lock and
// inside the caller's transaction, each in a savepoint of its own, so that one failing leaves the
// other written. Failures are dropped.
void write_http_call(store::StoreLock& lock, const HttpCallRecord& record);

// A transport failure as the log keeps it: " — timed out" after a limit ran out, and every query
// ("?" up to the next space, ")", "," or "]") cut out.
std::string describe_send_error(std::string_view error);

// Sends without recording; answers the reply and the time until it was complete.
boost::asio::awaitable<TimedReply> send_timed(net::HttpRequest request);

// The same on the calling thread, for a job already on the blocking pool.
TimedReply send_timed_here(const net::HttpRequest& request);

// Records an exchange as `send_logged` does.
void log_timed_reply(const net::HttpRequest& request, const TimedReply& timed);

// "400 Bad Request"; a code without a standard phrase: "499 <unknown status code>".
std::string status_text(int status);

// The first `n` characters (not bytes) of the text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kelm::cloud
