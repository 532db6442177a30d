#include "net/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace kelm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct Route {
  std::string method;
  std::string path;
  PathMatch match = PathMatch::kExact;
  HttpHandler handler;
};

// One accepted socket. Everything on it happens on `strand`, which is also the socket's executor.
struct Connection {
  explicit Connection(tcp::socket socket)
      : strand(socket.get_executor()), stream(std::move(socket)), accepted_at(std::chrono::steady_clock::now()) {}

  void close() {
    beast::error_code ignored;
    if (ws) {
      beast::get_lowest_layer(*ws).socket().close(ignored);
    } else {
      stream.socket().close(ignored);
    }
  }

  asio::any_io_executor strand;
  beast::tcp_stream stream;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;  // after an upgrade
  const std::chrono::steady_clock::time_point accepted_at;
  // Written on the strand, read by the accept loop when it looks for a connection to close.
  std::atomic<bool> proven{false};   // an answer below 400 proved the client, or it upgraded
  std::atomic<bool> waiting{true};   // it is waiting for (the rest of) a request
  std::atomic<bool> closing{false};  // the accept loop closed it to make room
  std::atomic<bool> heard{false};    // a byte of a request has arrived on it
};

ServerResponse plain(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

ServerRequest to_record(Request& request) {
  ServerRequest record;
  record.method = request.method_string();
  const std::string_view target = request.target();
  const size_t mark = target.find('?');
  record.path = target.substr(0, mark);
  if (mark != std::string_view::npos) record.query = target.substr(mark + 1);
  for (const auto& field : request) {
    record.headers.push_back({ascii_lower(field.name_string()), std::string(field.value())});
  }
  record.body = std::move(request.body());
  return record;
}

bool safe_field(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

asio::awaitable<bool> write_response(Connection& connection, ServerResponse response,
                                     unsigned version, bool keep_alive,
                                     std::chrono::seconds limit) {
  const bool fields_ok = std::ranges::all_of(response.headers, [](const HttpHeader& header) {
    return !header.name.empty() && safe_field(header.name) && safe_field(header.value);
  });
  if (!fields_ok) response = plain(500, "internal error");
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  for (const auto& header : response.headers) out.insert(header.name, header.value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  connection.stream.expires_after(limit);
  const auto [error, written] = co_await http::async_write(connection.stream, out, kUseTuple);
  co_return !error;
}

}  // namespace

struct WebSocketSession::Impl {
  explicit Impl(std::shared_ptr<Connection> c) : connection(std::move(c)) {}

  std::shared_ptr<Connection> connection;
  std::deque<std::string> queue;
  bool writing = false;
  bool close_requested = false;
  bool closed = false;
  beast::flat_buffer read_buffer;
};

namespace {

// Drains the queue on the connection's strand; one writer at a time, then the close if asked.
asio::awaitable<void> write_queue(std::shared_ptr<WebSocketSession::Impl> impl) {
  auto& ws = *impl->connection->ws;
  while (!impl->queue.empty() && !impl->closed) {
    const std::string message = std::move(impl->queue.front());
    impl->queue.pop_front();
    ws.text(true);
    const auto [error, written] = co_await ws.async_write(asio::buffer(message), kUseTuple);
    if (error) {
      impl->closed = true;
      impl->queue.clear();
    }
  }
  if (impl->close_requested && !impl->closed) {
    impl->closed = true;
    const auto [ignored] = co_await ws.async_close(websocket::close_code::normal, kUseTuple);
    (void)ignored;
  }
  impl->writing = false;
}

void start_writer(const std::shared_ptr<WebSocketSession::Impl>& impl) {
  if (impl->writing) return;
  impl->writing = true;
  asio::co_spawn(impl->connection->strand, write_queue(impl), [](const std::exception_ptr&) {});
}

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void WebSocketSession::send_text(std::string text) {
  asio::post(impl_->connection->strand, [impl = impl_, text = std::move(text)]() mutable {
    if (impl->closed || impl->close_requested) return;
    impl->queue.push_back(std::move(text));
    start_writer(impl);
  });
}

asio::awaitable<Result<std::string>> WebSocketSession::receive_text() {
  const std::shared_ptr<Impl> impl = impl_;
  if (impl->closed) co_return fail("the connection was closed");
  impl->read_buffer.clear();
  const auto [error, read] =
      co_await impl->connection->ws->async_read(impl->read_buffer, kUseTuple);
  if (error) {
    impl->closed = true;
    impl->queue.clear();
    co_return fail("the connection was closed");
  }
  co_return beast::buffers_to_string(impl->read_buffer.data());
}

void WebSocketSession::close() {
  asio::post(impl_->connection->strand, [impl = impl_] {
    impl->close_requested = true;
    start_writer(impl);
  });
}

struct detail::ServerState {
  ServerState(asio::any_io_executor e, ServerLimits l)
      : executor(std::move(e)),
        limits(l),
        accept_strand(asio::make_strand(executor)),
        acceptor(accept_strand) {}

  asio::any_io_executor executor;
  ServerLimits limits;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, WebSocketRoute>> websocket_routes;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  std::mutex mutex;  // guards what follows
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;
};

namespace {

using State = std::shared_ptr<detail::ServerState>;

// The best route for the path and method: exact before prefix, longer prefix before shorter.
// `allowed` collects the methods the path is served with, for a 405.
const Route* find_route(const std::vector<Route>& routes, std::string_view method,
                        std::string_view path, std::string& allowed) {
  const Route* best = nullptr;
  size_t best_rank = 0;
  for (const auto& route : routes) {
    const bool exact = route.match == PathMatch::kExact;
    if (exact ? path != route.path : !path.starts_with(route.path)) continue;
    if (allowed.find(route.method) == std::string::npos) {
      allowed += allowed.empty() ? route.method : ", " + route.method;
    }
    if (route.method != method) continue;
    const size_t rank = exact ? std::string::npos : route.path.size();
    if (best == nullptr || rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  return best;
}

asio::awaitable<void> run_websocket(State state, std::shared_ptr<Connection> connection,
                                    Request request, ServerRequest record,
                                    const WebSocketRoute& route) {
  if (route.check) {
    std::optional<ServerResponse> refusal = route.check(record);
    if (refusal) {
      co_await write_response(*connection, std::move(*refusal), request.version(), false,
                              state->limits.idle);
      co_return;
    }
  }
  connection->proven = true;
  connection->waiting = false;
  connection->stream.expires_never();
  connection->ws =
      std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(connection->stream));
  auto& ws = *connection->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(state->limits.max_request_bytes);
  const auto [error] = co_await ws.async_accept(request, kUseTuple);
  if (error) co_return;
  auto session =
      std::make_shared<WebSocketSession>(std::make_shared<WebSocketSession::Impl>(connection));
  try {
    if (route.run) co_await route.run(session);
  } catch (...) {
    // A route's coroutine must not throw; the connection still ends cleanly.
  }
  session->close();
}

bool is_http_error(const beast::error_code& error) {
  return &error.category() == &http::make_error_code(http::error::bad_target).category();
}

asio::awaitable<void> serve(State state, std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  const auto limit = state->limits.idle;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(state->limits.max_request_bytes);
    connection->waiting = true;
    // The first request must arrive whole within the request limit from the accept on. Between
    // requests a client may stay silent for the idle limit; a request it has begun must then
    // arrive whole within the request limit.
    connection->stream.expires_after(first ? state->limits.request : limit);
    if (buffer.size() == 0) {
      const auto [silent, got] =
          co_await connection->stream.async_read_some(buffer.prepare(4096), kUseTuple);
      if (silent) break;
      buffer.commit(got);
    }
    connection->heard = true;
    if (!first) connection->stream.expires_after(state->limits.request);
    const auto [error, read] =
        co_await http::async_read(connection->stream, buffer, parser, kUseTuple);
    connection->waiting = false;
    first = false;
    if (error == http::error::body_limit || error == http::error::header_limit ||
        error == http::error::buffer_overflow) {
      co_await write_response(*connection, plain(413, "request too large"), 11, false, limit);
      break;
    }
    if (error == http::error::end_of_stream) break;
    if (error) {
      if (is_http_error(error)) {
        co_await write_response(*connection, plain(400, "bad request"), 11, false, limit);
      }
      break;
    }
    Request request = parser.release();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    ServerRequest record = to_record(request);

    if (websocket::is_upgrade(request)) {
      const auto& routes = state->websocket_routes;
      const auto it = std::ranges::find_if(
          routes, [&record](const auto& entry) { return entry.first == record.path; });
      if (it != routes.end()) {
        co_await run_websocket(state, connection, std::move(request), std::move(record),
                               it->second);
        co_return;
      }
    }

    std::string allowed;
    const Route* route = find_route(state->routes, record.method, record.path, allowed);
    ServerResponse response;
    if (route != nullptr) {
      try {
        response = co_await route->handler(std::move(record));
      } catch (...) {
        response = plain(500, "internal error");
      }
    } else if (!allowed.empty()) {
      response = plain(405, "method not allowed");
      response.headers.push_back({"Allow", allowed});
    } else {
      response = plain(404, "not found");
    }
    // Set before the answer leaves, so that a client which has read it finds the connection
    // counted as it stands.
    if (response.status < 400 && response.proves_client) connection->proven = true;
    connection->waiting = true;
    if (!co_await write_response(*connection, std::move(response), version, keep_alive, limit)) {
      break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->close();
}

// The number of connections still open; forgets those that ended. Under the state's mutex.
std::size_t open_connections(detail::ServerState& state) {
  std::erase_if(state.connections, [](const auto& weak) { return weak.expired(); });
  return state.connections.size();
}

// Whether a newcomer, which has proven nothing yet, may join the connections now. At the limit one
// of those that proved nothing and wait for a request is closed to make room, the oldest of those
// that may be: one that has sent nothing once it has been open the silent grace, any other once
// it has been open the longer grace. Until one may, the newcomer waits, and the answer is how long
// before asking again. Under the state's mutex.
std::optional<std::chrono::steady_clock::duration> room_for_unproven(detail::ServerState& state) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Connection> closable;
  std::optional<std::chrono::steady_clock::time_point> soonest;
  std::size_t unproven = 0;
  for (const auto& weak : state.connections) {
    auto connection = weak.lock();
    if (!connection || connection->proven || !connection->waiting || connection->closing) continue;
    ++unproven;
    const auto grace = connection->heard ? state.limits.unproven_grace : state.limits.silent_grace;
    const auto closable_at = connection->accepted_at + grace;
    if (closable_at > now) {
      soonest = soonest ? std::min(*soonest, closable_at) : closable_at;
    } else if (!closable || connection->accepted_at < closable->accepted_at) {
      closable = connection;
    }
  }
  if (unproven == 0 || unproven < state.limits.max_unproven) return std::nullopt;
  if (!closable) {
    // Asked again soon: one of them may prove itself or end well before any may be closed.
    return std::min<std::chrono::steady_clock::duration>(*soonest - now, std::chrono::milliseconds(5));
  }
  closable->closing = true;
  asio::post(closable->strand, [closable] { closable->close(); });
  return std::nullopt;
}

asio::awaitable<void> accept_loop(State state) {
  for (;;) {
    bool full = false;
    {
      const std::lock_guard lock(state->mutex);
      full = open_connections(*state) >= state->limits.max_connections;
    }
    if (full) {
      // The next connection stays in the system's queue until one of ours ends.
      asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(20));
      co_await pause.async_wait(kUseTuple);
      if (!state->acceptor.is_open()) co_return;
      continue;
    }
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::make_strand(state->executor), kUseTuple);
    if (!state->acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Every answer leaves as soon as it is written: with Nagle's algorithm the last part of one
    // larger than a segment would wait for the client's delayed acknowledgement, 40 ms on Linux.
    beast::error_code unset;
    socket.set_option(tcp::no_delay(true), unset);
    // The newcomer is not read until there is room for it, and the connections behind it stay in
    // the system's queue meanwhile.
    for (;;) {
      std::optional<std::chrono::steady_clock::duration> wait;
      {
        const std::lock_guard lock(state->mutex);
        wait = room_for_unproven(*state);
      }
      if (!wait) break;
      asio::steady_timer pause(state->accept_strand, *wait);
      co_await pause.async_wait(kUseTuple);
      if (!state->acceptor.is_open()) co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      const std::lock_guard lock(state->mutex);
      if (state->stopped) {
        connection->close();
        continue;
      }
      state->connections.push_back(connection);
    }
    asio::co_spawn(connection->strand, serve(state, connection), [](const std::exception_ptr&) {});
  }
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, ServerLimits limits)
    : state_(std::make_shared<detail::ServerState>(std::move(executor), limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, HttpHandler handler, PathMatch match) {
  state_->routes.push_back({std::move(method), std::move(path), match, std::move(handler)});
}

void HttpServer::route_websocket(std::string path, WebSocketRoute route) {
  state_->websocket_routes.emplace_back(std::move(path), std::move(route));
}

Result<std::uint16_t> HttpServer::listen(std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto& acceptor = state_->acceptor;
  beast::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) state_->port = acceptor.local_endpoint(error).port();
  if (error) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(fmt::format("could not listen on 127.0.0.1 port {}: {}", port, error.message()));
  }
  asio::co_spawn(state_->accept_strand, accept_loop(state_), [](const std::exception_ptr&) {});
  return state_->port;
}

std::uint16_t HttpServer::port() const { return state_->port; }

void HttpServer::stop() {
  const State state = state_;
  std::vector<std::shared_ptr<Connection>> live;
  {
    const std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    state->stopped = true;
    for (const auto& weak : state->connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    state->connections.clear();
  }
  asio::post(state->accept_strand, [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (auto& connection : live) {
    asio::post(connection->strand, [connection] { connection->close(); });
  }
}

}  // namespace kelm::net
