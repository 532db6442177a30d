#pragma once
// The logged HTTP road that every subsystem talking to an outside service takes: the account
// client, the model routes, the harness's streams, the mail sources, the tools and the devices.
// Requests go over the caller's shared client, are sent from the blocking pool, and are recorded
// in the debug-call log (one `called` fact and one debug-call row each), where calls to the
// maker's hosts keep no bodies.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <optional>

#include "core/result.h"
#include "net/http_client.h"

namespace kelm::store {
class StoreLock;
}

namespace kelm::netlog {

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

// Runs `write` on the debug-call log's store under its lock, inside one transaction and its
// savepoints, and commits: what `write` records is kept whole or, should the program stop before
// the commit, not at all. Nothing runs when no log is open; failures are dropped.
void write_to_debug_log(const std::function<void(store::StoreLock&)>& write);

// A transport failure as the log keeps it: " — timed out" after a limit ran out (the kind says
// so), and every query ("?" up to the next space, ")", "," or "]") cut out.
std::string describe_send_error(const Error& error);

// Sends without recording; answers the reply and the time until it was complete.
boost::asio::awaitable<TimedReply> send_timed(net::HttpRequest request);

// The same on the calling thread, for a job already on the blocking pool.
TimedReply send_timed_here(const net::HttpRequest& request);

// Records an exchange as `send_logged` does.
void log_timed_reply(const net::HttpRequest& request, const TimedReply& timed);

// An answer of `service` that arrived but could not be read. Answers the founder's sentence:
// "SERVICE sent an answer Kelm could not read. Kelm will try again shortly."; the reader's words
// (`detail`, what was being read first) go to the debug-call log instead, as a failed row of their
// own beside the exchange's (no `called` fact: the exchange is counted once).
std::string unreadable_answer(std::string_view service, std::string_view detail);
// Only the row, for a caller whose sentence says more than that (a write the service has applied).
void log_unreadable_answer(std::string_view service, std::string_view detail);

// "400 Bad Request"; a code without a standard phrase: "499 <unknown status code>".
std::string status_text(int status);

}  // namespace kelm::netlog
