/*
 * Times outbound requests and turns each finished exchange into entries of the debug-call log. A
 * sender yields a TimedReply, timed_reply_record condenses it into an HttpCallRecord, and
 * write_http_call stores that as a fact named after the method and host label, plus a row built by
 * http_row. write_to_debug_log supplies the store, its lock and the transaction, so the functions
 * that write entries open none themselves. Recording is best effort: store failures are dropped,
 * and send_logged hands back the reply whether or not a log is open.
 */
#include "netlog/http.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "net/endpoints.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/facts.h"
#include "store/log_stores.h"
#include "store/sqlite.h"

namespace kelm::netlog {

namespace {

// The host with its port as written in the address, and "/" plus the path without its query.
std::pair<std::string, std::string> host_and_path(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest = rest.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  // Without a slash the count is npos, so the whole remainder becomes the host and the path stays
  // "/". With one, "host:81/a/b?k=v" splits into "host:81" and "/a/b".
  const std::string_view host = rest.substr(0, slash);
  std::string path = "/";
  if (slash != std::string_view::npos) {
    const std::string_view tail = rest.substr(slash + 1);
    path += tail.substr(0, tail.find('?'));
  }
  return {std::string(host), path};
}

// The host compared for the label: brackets of an IPv6 address dropped, any other host cut at ":".
std::string label_host(std::string_view host) {
  // The brackets go first because an IPv6 address is itself full of colons: "[::1]:80" becomes
  // "::1", the spelling host_label compares with, where a cut at the first ":" would leave only
  // "[".
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    return std::string(host.substr(0, host.find(']')));
  }
  return std::string(host.substr(0, host.find(':')));
}

// Which kind of service a host is, for the `called` fact's name.
std::string_view host_label(std::string_view host) {
  const net::Endpoints& e = net::endpoints();
  const std::string identity = net::url_host(e.account_identity);
  const std::string staging_identity = net::url_host(e.staging_account_identity);
  const std::string api = net::url_host(e.account_api);
  const std::string staging_api = net::url_host(e.staging_account_api);
  // Order matters: the first match wins, so a host that fits both the identity and the API address
  // is labelled "identity". Staging hosts match anywhere in the name, and the empty check is
  // needed because searching for an empty string succeeds at position 0 and would claim every
  // host.
  if (net::is_host_or_subdomain(host, identity) ||
      (!staging_identity.empty() && host.find(staging_identity) != std::string_view::npos)) {
    return "identity";
  }
  if (net::is_host_or_subdomain(host, net::url_host(e.update))) return "updates";
  if (net::is_host_or_subdomain(host, api) || (!staging_api.empty() && host.find(staging_api) != std::string_view::npos)) {
    return "kelm";
  }
  // The port was cut off by label_host, so the loopback name alone decides this label.
  if (host == "::1" || host == "127.0.0.1" || host == "localhost") return "ollama";
  if (net::is_host_or_subdomain(host, net::url_host(e.microsoft_graph)) || net::is_host_or_subdomain(host, net::url_host(e.microsoft_login))) {
    return "microsoft";
  }
  if (net::is_host_or_subdomain(host, net::url_host(e.brave))) return "search";
  return "other";
}

}  // namespace

TimedReply send_timed_here(const net::HttpRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Result<net::HttpResponse> reply = net::http_send(request);
  // The steady clock is unaffected by changes to the system time. The cast truncates, so 1.9 ms is
  // kept as 1.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return TimedReply{std::move(reply), elapsed};
}

boost::asio::awaitable<TimedReply> send_timed(net::HttpRequest request) {
  // Started before the job is handed over, so time spent waiting for a free worker counts towards
  // the elapsed time.
  const auto start = std::chrono::steady_clock::now();
  // Result needs a content before the try block; this one is replaced by the reply or by the text
  // of the caught exception.
  Result<net::HttpResponse> reply = fail("the request was not sent");
  runtime::Runtime* runtime = runtime::Runtime::current();
  try {
    // Without a current runtime there is no pool to hand the job to, so the request blocks the
    // calling thread.
    if (runtime) {
      // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
      auto job = [&request] { return net::http_send(request); };
      // The job refers to request without copying it. That holds because request is a by-value
      // parameter, kept in this coroutine's frame across the suspension.
      reply = co_await runtime->on_worker_or_pool(std::move(job));
    } else {
      reply = net::http_send(request);
    }
  } catch (const std::exception& e) {
    // An exception becomes a failed reply, so the caller still gets an elapsed time and the
    // exchange can still be logged.
    reply = fail(fmt::format("the request failed: {}", e.what()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return TimedReply{std::move(reply), elapsed};
}

std::string describe_send_error(const Error& error) {
  std::string text(error);
  // Added before queries are cut out; its leading space ends a query standing at the end of the
  // text, so the suffix survives.
  if (net::is_timeout_error(error)) text += " \u2014 timed out";
  // A key or token carried in a query never reaches the log.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At a "?" the inner loop moves i to the query's last character, and the outer step then lands
    // on the stop character, which is kept: "(host/a?k=1): refused" becomes "(host/a): refused".
    if (text[i] != '?') {
      out.push_back(text[i]);
      continue;
    }
    while (i + 1 < text.size() && std::string_view(" ),]").find(text[i + 1]) == std::string_view::npos) ++i;
  }
  return out;
}

namespace {

store::NewDebugCall http_row(const HttpCallRecord& record) {
  // Both parts are needed: a record with a method but no address also gets "?" as its method.
  const bool known = !record.method.empty() && !record.url.empty();
  auto [host, path] =
      known ? host_and_path(record.url) : std::pair<std::string, std::string>{"?", "/"};
  store::NewDebugCall call;
  call.kind = store::DebugCallKind::kHttp;
  call.method = known ? record.method : "?";
  call.path = std::move(path);
  call.host = std::move(host);
  call.status = record.status;
  call.ok = record.ok;
  call.duration_ms = record.elapsed.count();
  call.error = record.error;
  return call;
}

}  // namespace

void write_http_call(store::StoreLock& lock, const HttpCallRecord& record) {
  const store::NewDebugCall call = http_row(record);
  // http_row sets method and host in every case, so both can be dereferenced. A POST to localhost
  // that matches none of the configured hosts gives "post:ollama".
  const std::string name =
      ascii_lower(*call.method) + ":" + std::string(host_label(label_host(*call.host)));
  // Whatever the start-up configured, the maker's hosts known here are always withheld.
  const store::MakerHosts maker_hosts(net::maker_host_names());
  const store::FactIds ids{store::new_trace_id(), store::new_span_id(), std::nullopt};
  (void)store::within_savepoint(lock.connection(), [&] {
    return store::record_fact(lock, store::FactEvent::kCalled, store::span_name_or_placeholder(name),
                               record.status ? std::optional<std::int64_t>(*record.status) : std::nullopt,
                               record.elapsed.count(), ids);
  });
  (void)store::within_savepoint(lock.connection(), [&] { return store::debug_log(lock, call, maker_hosts); });
}

void write_to_debug_log(const std::function<void(store::StoreLock&)>& write) {
  // The process's own log: every outbound request of every subsystem comes this way, below the
  // clients (account, models, mail sources, tools) that no command's context reaches into.
  store::Store* log = store::debug_log_store();
  if (log == nullptr) return;
  // The lock is declared before the transaction, so it is destroyed after it and is still held
  // while the transaction ends, committed or not.
  auto lock = store::lock_store(*log);
  if (!lock) return;
  auto transaction = store::Transaction::begin(lock->connection());
  if (!transaction) return;
  (void)store::within_savepoints(lock->connection(), [&] { write(*lock); });
  (void)transaction->commit();
}

namespace {

// The fact and the row share one commit, which costs more than either insert.
void log_http_record(const HttpCallRecord& record) {
  write_to_debug_log([&](store::StoreLock& lock) { write_http_call(lock, record); });
}

}  // namespace

void log_http_call(const net::HttpRequest& request, std::optional<int> status, bool ok,
                   std::chrono::milliseconds elapsed, std::optional<std::string> error) {
  // Checked here as well as in write_to_debug_log, to spare copying the method and address when no
  // log is open.
  if (store::debug_log_store() == nullptr) return;
  log_http_record(
      HttpCallRecord{request.method, request.url, status, ok, elapsed, std::move(error)});
}

HttpCallRecord timed_reply_record(std::string method, std::string url, const TimedReply& timed) {
  // Starts out as a failure without a status; the branches below fill in what is known. A refused
  // connection keeps no status but gets an error text, while a 404 gets its status, stays not ok
  // and has no error.
  HttpCallRecord record{std::move(method), std::move(url), std::nullopt, false, timed.elapsed, std::nullopt};
  if (!timed.reply) {
    record.error = describe_send_error(timed.reply.error());
  } else {
    record.status = timed.reply->status;
    record.ok = timed.reply->status >= 200 && timed.reply->status <= 299;
  }
  return record;
}

void log_timed_reply(const net::HttpRequest& request, const TimedReply& timed) {
  if (store::debug_log_store() == nullptr) return;
  log_http_record(timed_reply_record(request.method, request.url, timed));
}

boost::asio::awaitable<Result<net::HttpResponse>> send_logged(net::HttpRequest request) {
  // The request is copied into send_timed, since the logging below still reads its method and
  // address.
  TimedReply timed = co_await send_timed(request);
  // Must come before the return, which moves the reply out of timed.
  log_timed_reply(request, timed);
  co_return std::move(timed.reply);
}

void log_unreadable_answer(std::string_view service, std::string_view detail) {
  // Method and address stay empty, so the row shows "?" and "/", and the service is named only in
  // the error text.
  HttpCallRecord record;
  record.error = std::string(service) + ": the answer could not be read: " + std::string(detail);
  const store::NewDebugCall call = http_row(record);
  write_to_debug_log([&](store::StoreLock& lock) {
    const store::MakerHosts maker_hosts(net::maker_host_names());
    (void)store::within_savepoint(lock.connection(),
                                  [&] { return store::debug_log(lock, call, maker_hosts); });
  });
}

std::string unreadable_answer(std::string_view service, std::string_view detail) {
  log_unreadable_answer(service, detail);
  return std::string(service) + " sent an answer Kelm could not read. Kelm will try again shortly.";
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  // A number Beast does not know, including a negative one that turns huge in the cast, comes back
  // as unknown; the text below still prints the number as it was given.
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  // Beast also names nginx's private codes (444, 499, 599), which have no standard phrase.
  const bool nginx_private = status == 444 || status == 499 || status == 599;
  if (known == http::status::unknown || nginx_private) return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace kelm::netlog
