/*
 * Builds requests with the account client's time limits, sends them and writes each exchange to
 * the debug-call log. A request from cloud_request goes into send_logged, which has send_timed do
 * the exchange and measure it, then hands the outcome to log_http_call and returns the reply
 * unchanged. Transport failures and exceptions derived from std::exception both arrive as a failed
 * Result, so they are logged like any other outcome.
 */
#include "cloud/http.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "cloud/endpoints.h"
#include "core/text.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/log_stores.h"

namespace kelm::cloud {

namespace {

// "host:port" as the debug-call log keeps it, and the path without its query.
std::pair<std::string, std::string> host_and_path(std::string_view url) {
  // For example, scheme "https" followed by "u@Host:81/a?b" gives the host "host:81" and the path
  // "/a".
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {"", std::string(url)};
  std::string_view rest = url.substr(scheme_end + 3);
  // The host may end at a query or fragment without any slash, so all three characters are looked
  // for.
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  // Drops user information up to the last "@", so that no name or password reaches the log as part
  // of the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  // Happens when the query or fragment follows the host directly: "?x" is cut to nothing and
  // becomes "/".
  if (path.empty()) path = "/";
  return {ascii_lower(authority), std::string(path)};
}

}  // namespace

net::HttpRequest cloud_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Both limits are defaults; a caller may overwrite them on the returned request, as
  // oidc_supports_create does with its 4 seconds.
  request.connect_timeout = kConnectLimit;
  request.total_timeout = kRequestLimit;
  return request;
}

boost::asio::awaitable<TimedReply> send_timed(net::HttpRequest request) {
  // Taken before the job is handed to the pool, so the time includes any wait for a free thread. A
  // steady clock keeps changes of the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  // A placeholder, replaced on the normal path and in the handler below.
  Result<net::HttpResponse> reply = fail("the request was not sent");
  runtime::Runtime* runtime = runtime::Runtime::current();
  try {
    if (runtime) {
      // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
      auto job = [request] { return net::http_send(request); };
      reply = co_await runtime->on_blocking_pool(std::move(job));
    } else {
      // Without a current runtime there is no pool to use, so the calling thread blocks until the
      // exchange ends.
      reply = net::http_send(request);
    }
  } catch (const std::exception& e) {
    reply = fail(fmt::format("the request failed: {}", e.what()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return TimedReply{std::move(reply), elapsed};
}

void log_http_call(const net::HttpRequest& request, std::optional<int> status, bool ok,
                   std::chrono::milliseconds elapsed, std::optional<std::string> error,
                   std::optional<std::string> response_body) {
  store::Store* log = store::debug_log_store();
  // Logging is optional: without an open store the call is dropped and the exchange itself is
  // unaffected.
  if (log == nullptr) return;
  auto [host, path] = host_and_path(request.url);
  store::NewDebugCall call;
  call.kind = "http";
  call.method = request.method;
  call.path = std::move(path);
  call.host = std::move(host);
  call.status = status;
  call.ok = ok;
  call.duration_ms = elapsed.count();
  call.error = std::move(error);
  // An empty body leaves the field unset rather than storing an empty text.
  if (!request.body.empty()) call.sent = request.body;
  call.response = std::move(response_body);
  // Whatever the start-up configured, the maker's hosts known here are always withheld.
  (void)store::debug_log(*log, call, store::MakerHosts(maker_host_names()));
}

boost::asio::awaitable<Result<net::HttpResponse>> send_logged(net::HttpRequest request) {
  // The request is copied into the call, because its method, address and body are still needed for
  // the log afterwards.
  TimedReply timed = co_await send_timed(request);
  if (!timed.reply) {
    log_http_call(request, std::nullopt, false, timed.elapsed, timed.reply.error(), std::nullopt);
  } else {
    const int status = timed.reply->status;
    // Any received reply counts as a success for the caller; ok is only the log's verdict. A 302
    // or 404 is recorded with ok false and still returned as a reply.
    log_http_call(request, status, status >= 200 && status <= 299, timed.elapsed, std::nullopt,
                  timed.reply->body);
  }
  // Moved only now, after the log has taken its copies of the status, error and body.
  co_return std::move(timed.reply);
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  // Beast also names nginx's private codes (444, 499, 599), which have no standard phrase.
  const bool nginx_private = status == 444 || status == 499 || status == 599;
  if (known == http::status::unknown || nginx_private) return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string first_chars(std::string_view text, std::size_t n) { return cut_chars(text, n); }

}  // namespace kelm::cloud
