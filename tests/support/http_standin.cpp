#include "support/http_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <exception>
#include <mutex>

#include "core/text.h"

namespace kelm::support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Errors come back as values beside the result instead of being thrown, since a client that goes
// away is an ordinary end for these coroutines.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Only the reply's header names are lower-cased, so `name` must already be in lower case.
bool has_header(const StandinReply& reply, std::string_view name) {
  return std::ranges::any_of(reply.headers,
                             [name](const auto& header) { return ascii_lower(header.first) == name; });
}

struct ScriptedRoute {
  std::string method;
  std::string path;
  Match match = Match::kExact;
  std::deque<StandinReply> replies;
  StandinHandler handler;
};

}  // namespace

struct HttpStandin::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Weak, because each serve coroutine owns its socket; the list only lets stop() reach those
  // still open.
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // only touched on the stand-in's thread

  mutable std::mutex mutex;  // guards what follows
  std::vector<ScriptedRoute> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;

  // Records the request and picks the best route. An exact match ranks as npos, the largest
  // size_t, and a prefix ranks as its length: for /files/a/other, "/files/a/" (9) beats "/files/"
  // (7), whichever was scripted first.
  StandinReply take_reply(RecordedRequest record) {
    std::unique_lock lock(mutex);
    ScriptedRoute* best = nullptr;
    size_t best_rank = 0;
    for (auto& route : routes) {
      if (route.method != record.method) continue;
      const bool exact = route.match == Match::kExact;
      if (exact ? record.path != route.path : !record.path.starts_with(route.path)) continue;
      const size_t rank = exact ? std::string::npos : route.path.size();
      if (best == nullptr || rank > best_rank) {
        best = &route;
        best_rank = rank;
      }
    }
    // Done before any return, so requests that end in 404 are recorded as well.
    recorded.push_back(record);
    if (best != nullptr && best->handler) {
      // Called without the lock, so that a handler may read the requests recorded so far.
      StandinHandler handler = best->handler;
      lock.unlock();
      return handler(record);
    }
    if (best == nullptr || best->replies.empty()) return text_reply(404, "no scripted reply");
    StandinReply reply = best->replies.front();
    // The last reply is never popped, which is what makes it repeat. The queue is empty only when
    // it was scripted with no replies, and the line above then answers 404.
    if (best->replies.size() > 1) best->replies.pop_front();
    return reply;
  }
};

namespace {

RecordedRequest to_record(http::request<http::string_body>& request) {
  RecordedRequest record;
  record.method = request.method_string();
  std::string_view target = request.target();
  // A proxy sees the absolute form "http://host/path?query".
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t mark = target.find('?');
  // Without a "?" `mark` is npos, and substr then takes the whole target.
  record.path = target.substr(0, mark);
  if (mark != std::string_view::npos) record.query = target.substr(mark + 1);
  for (const auto& field : request) {
    record.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
  }
  record.body = std::move(request.body());
  return record;
}

// Adds a framing header only where the reply has none of its own, so a test can script a
// Content-Length that differs from the body. Chunks take precedence over the body.
std::string format_head(const StandinReply& reply, bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                  std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (!reply.chunks.empty()) {
    if (!has_header(reply, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
  } else if (!has_header(reply, "content-length")) {
    // A cut body promises one byte more than is sent: "half" declares 5 and delivers 4, so the
    // client can tell that the close came too early.
    const std::size_t declared = reply.body.size() + (reply.hold == Hold::kCut ? 1 : 0);
    head += fmt::format("Content-Length: {}\r\n", declared);
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Keeps the connection open, sending nothing, until the client goes away or the stand-in stops.
asio::awaitable<void> hold(tcp::socket& socket) {
  char byte = 0;
  for (;;) {
    // Whatever the client still sends is read and discarded. The loop ends when the read fails, as
    // it does once the client closes.
    const auto [error, read] = co_await socket.async_read_some(asio::buffer(&byte, 1), kUseTuple);
    if (error) co_return;
  }
}

// `bytes` is only a view and must stay valid until the write finishes. Callers may pass a
// temporary string as long as they co_await the call in the same expression.
asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
  const auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple);
  co_return !error;
}

asio::awaitable<void> serve(HttpStandin::State* state, std::shared_ptr<tcp::socket> socket) {
  // Outlives the single request: a read may take in the start of the next one, and those bytes
  // have to be kept for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message only, hence a new one per request.
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes. A larger body fails the read, which closes the connection
    // without a record.
    parser.body_limit(64 << 20);
    const auto [error, read] = co_await http::async_read(*socket, buffer, parser, kUseTuple);
    if (error) break;
    auto request = parser.release();
    const bool keep_alive = request.keep_alive();
    // A scripted handler runs inside this call on the server thread, so other connections wait
    // until it returns.
    const StandinReply reply = state->take_reply(to_record(request));
    if (reply.hold == Hold::kSilent) {
      co_await hold(*socket);
      break;
    }
    if (reply.hold == Hold::kDrop) break;
    if (!co_await send(*socket, format_head(reply, keep_alive))) break;
    if (reply.chunks.empty()) {
      if (reply.hold == Hold::kAfterHead) {
        co_await hold(*socket);
        break;
      }
      if (!co_await send(*socket, reply.body)) break;
      if (reply.close_after || reply.hold == Hold::kCut) break;
    } else {
      // Carries a failed write out of the chunk loop, because the break in there leaves only that
      // loop.
      bool sent = true;
      for (const auto& chunk : reply.chunks) {
        if (chunk.pause_before.count() > 0) {
          // Suspends this connection alone; others are served meanwhile. A chunk with no bytes
          // still waits its pause before it is skipped.
          asio::steady_timer pause(socket->get_executor(), chunk.pause_before);
          co_await pause.async_wait(kUseTuple);
        }
        if (chunk.bytes.empty()) continue;  // an empty chunk would end the body
        // The size line is in hexadecimal and counts the chunk's bytes without the trailing line
        // break, so 11 bytes go out under "b".
        sent =
            co_await send(*socket, fmt::format("{:x}\r\n{}\r\n", chunk.bytes.size(), chunk.bytes));
        if (!sent) break;
      }
      if (!sent) break;
      if (reply.hold == Hold::kAfterHead) {
        co_await hold(*socket);
        break;
      }
      if (reply.hold == Hold::kCut) break;
      // The zero-length chunk that ends a chunked body. The held and cut replies have left the
      // loop before this point, so their clients never see it.
      if (!co_await send(*socket, "0\r\n\r\n")) break;
      if (reply.close_after) break;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

asio::awaitable<void> accept_loop(HttpStandin::State* state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (error) co_return;
    {
      // The inner scope releases the mutex before the coroutine can suspend again.
      const std::lock_guard lock(state->mutex);
      ++state->accepted;
    }
    // The head and the body go out as two writes; without this the second waits for the
    // client's delayed acknowledgement (40 ms on Linux), which no real server makes a client wait.
    boost::system::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    // Drops the entries of finished connections, so the list does not grow with every connection
    // served.
    std::erase_if(state->sockets, [](const auto& weak) { return weak.expired(); });
    state->sockets.push_back(shared);
    // The empty completion handler absorbs exceptions: one thrown by a test's route handler ends
    // that connection instead of escaping from io.run() on the server thread.
    asio::co_spawn(state->io, serve(state, std::move(shared)), [](const std::exception_ptr&) {});
  }
}

}  // namespace

StandinReply text_reply(int status, std::string body) {
  return {
      status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}, Hold::kNone, false};
}

StandinReply json_reply(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body), {}, Hold::kNone, false};
}

// The first piece goes out with no pause, so three pieces wait twice. The status stays at the
// default 200.
StandinReply sse_reply(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (size_t i = 0; i < pieces.size(); ++i) {
    reply.chunks.push_back({std::move(pieces[i]), i == 0 ? std::chrono::milliseconds(0) : pause});
  }
  return reply;
}

std::string RecordedRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return {};
}

// Port 0 asks the kernel for a free one, so a port_ still at 0 afterwards means that listening
// failed.
HttpStandin::HttpStandin() : HttpStandin(std::uint16_t{0}) {
  if (port_ == 0) ADD_FAILURE() << "the HTTP stand-in could not listen on 127.0.0.1";
}

// Each step runs only if those before it succeeded, and the first error skips the rest. The port
// is read back from the socket because the requested one may be 0.
HttpStandin::HttpStandin(std::uint16_t port) : state_(std::make_shared<State>()) {
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  state_->acceptor.open(endpoint.protocol(), error);
  if (!error) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) state_->acceptor.bind(endpoint, error);
  if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) port_ = state_->acceptor.local_endpoint(error).port();
  if (error) {
    port_ = 0;
    return;
  }
  // Queued before the thread starts, so io.run() has work and does not return at once. The raw
  // State pointers are good because stop() joins the thread before state_ is released.
  asio::co_spawn(state_->io, accept_loop(state_.get()), [](const std::exception_ptr&) {});
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

HttpStandin::~HttpStandin() { stop(); }

std::string HttpStandin::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpStandin::script(std::string method, std::string path, std::vector<StandinReply> replies,
                         Match match) {
  const std::lock_guard lock(state_->mutex);
  // Method, path and match kind together identify a route, so an exact and a prefix route can
  // share one path. handle() erases by the same key, which lets a queue and a handler replace each
  // other.
  std::erase_if(state_->routes, [&](const ScriptedRoute& route) {
    return route.method == method && route.path == path && route.match == match;
  });
  state_->routes.push_back({std::move(method), std::move(path), match,
                            std::deque<StandinReply>(replies.begin(), replies.end()), {}});
}

void HttpStandin::handle(std::string method, std::string path, StandinHandler handler, Match match) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->routes, [&](const ScriptedRoute& route) {
    return route.method == method && route.path == path && route.match == match;
  });
  state_->routes.push_back({std::move(method), std::move(path), match, {}, std::move(handler)});
}

void HttpStandin::script(std::string method, std::string path, StandinReply reply, Match match) {
  script(std::move(method), std::move(path), std::vector<StandinReply>{std::move(reply)}, match);
}

std::vector<RecordedRequest> HttpStandin::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::optional<RecordedRequest> HttpStandin::last_request() const {
  const std::lock_guard lock(state_->mutex);
  if (state_->recorded.empty()) return std::nullopt;
  return state_->recorded.back();
}

std::size_t HttpStandin::connections() const {
  const std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

void HttpStandin::stop() {
  if (!thread_.joinable()) return;
  // Stops the loop outright instead of letting it run dry, because a held reply may never finish.
  state_->io.stop();
  thread_.join();
  // The thread is gone, so the sockets can be closed from here; pending work dies with io.
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (const auto& weak : state_->sockets) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
}

StandinReply held(StandinReply reply, Hold hold) {
  reply.hold = hold;
  return reply;
}

// The body becomes a chunk, so it is sent with chunked framing: serve writes the head first and
// only then waits the pause. An empty body still waits, then sends just the closing chunk.
StandinReply late(StandinReply reply, std::chrono::milliseconds pause) {
  reply.chunks.push_back({std::move(reply.body), pause});
  reply.body.clear();
  return reply;
}

namespace {

// Whether a socket of this process could bind the port on 127.0.0.1 now.
bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // A port the kernel handed out and took back can be handed at once to the next server that asks
  // for any port: a stand-in of a test running beside this one, which would then answer in place
  // of the server this test starts there. So the port is taken from below the range the kernel
  // hands out, where no such server is ever put.
  int first_handed_out = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    // An unreadable file, or a low end outside 4097 to 65535, leaves the default of 32768 in
    // place.
    if (range >> low >> high && low > 4096 && low <= 65535) first_handed_out = low;
  }
  std::mt19937 pick(std::random_device{}());
  // With the default the choice falls in 16384 to 32767. A low end of 10000 would give a negative
  // start, so the floor of 1024 applies and the range is 1024 to 9999.
  std::uniform_int_distribution<int> below(std::max(1024, first_handed_out - 16384),
                                           first_handed_out - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below(pick));
    if (loopback_port_free(port)) return port;
  }
  // Reached only when 500 random picks were all taken; the kernel then chooses, and the port is
  // released when the acceptor goes out of scope.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The port in the zeroed address is 0, so the kernel picks one and getsockname reads it back.
// Without a listen call, connection attempts are refused while the descriptor keeps the port
// taken. On failure port_ stays 0 and the destructor still closes any socket that was opened.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot hold a closed port on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelm::support
