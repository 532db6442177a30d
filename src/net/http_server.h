#pragma once
// A small HTTP/1.1 server for Kelm's own loopback services (the page bridge, the local tool
// server): it listens on 127.0.0.1 only, routes by method and path to coroutine handlers, keeps
// connections alive, refuses oversized requests, and can upgrade a route to a WebSocket.
// Everything runs on the executor handed in; each connection is served in order on its own strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "net/http_header.h"

namespace kelm::net {

struct ServerRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string path;     // the target up to "?", still percent-encoded
  std::string query;    // the target after "?", without it; empty when there is none
  HttpHeaders headers;  // names lower-cased, in arrival order
  std::string body;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length is set by the server
  std::string body;
  // Whether a status below 400 shows that the client holds what the route asks of it (a token).
  // An answer any local process gets for the asking (a page's public files) says false, so that
  // its connection stays among those that proved nothing and can be closed to make room.
  bool proves_client = true;
};

namespace detail {
struct ServerState;
}

enum class PathMatch : std::uint8_t { kExact, kPrefix };

using HttpHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// One accepted WebSocket. Shared by the route's coroutine and whoever else sends on it; it stays
// usable (sends are dropped, receives fail) after the connection ended.
class WebSocketSession {
 public:
  struct Impl;
  explicit WebSocketSession(std::shared_ptr<Impl> impl);

  // Queues a text message; callable from any thread; messages leave in the order queued.
  void send_text(std::string text);
  // The next message from the peer; the sentence "the connection was closed" once it ended.
  // Only from the route's `run` coroutine (it runs on the connection's strand), one at a time.
  boost::asio::awaitable<Result<std::string>> receive_text();
  // Sends a normal close after the messages already queued; callable from any thread.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct WebSocketRoute {
  // Looks at the upgrade request before the handshake: nullopt accepts, a response refuses.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> check;
  // Runs for the life of the connection; the socket is closed when it returns.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketSession>)> run;
};

// Any local process may connect, so no client can hold more than these of the server.
struct ServerLimits {
  std::size_t max_request_bytes = 1
                                  << 20;  // a request body or WebSocket message beyond: 413 / close
  std::chrono::seconds idle{60};          // a connection silent between requests is closed
  // A request must be whole this long after its first byte, and a new connection's first request
  // this long after the connection was accepted; otherwise the connection is closed.
  std::chrono::seconds request{5};
  // Connections open at once. Further ones wait in the system's queue, holding none of the
  // program's descriptors, until one of these ends.
  std::size_t max_connections = 256;
  // Connections waiting for a request none of whose requests has yet been answered with a status
  // below 400 that proves the client (a token accepted). A new connection beyond them waits in the
  // system's queue until one of them proves itself or ends, or until one of them may be closed to
  // make room: one that has sent nothing once it has been open `silent_grace`, one that has (part
  // of a request, or requests that proved nothing) once it has been open `unproven_grace`. So a
  // crowd of page clients connecting at once all get in, while connections that only hold room
  // still cannot keep anyone out for long.
  std::size_t max_unproven = 64;
  std::chrono::milliseconds silent_grace{100};
  std::chrono::milliseconds unproven_grace{250};
};

class HttpServer {
 public:
  explicit HttpServer(boost::asio::any_io_executor executor, ServerLimits limits = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are set before listen(). An exact route wins over a prefix route, a longer prefix over
  // a shorter one; a known path asked with another method is answered 405, anything else 404.
  void route(std::string method, std::string path, HttpHandler handler,
             PathMatch match = PathMatch::kExact);
  void route_websocket(std::string path, WebSocketRoute route);

  // Binds 127.0.0.1 at `port` (0: any free port) and starts accepting; answers the bound port.
  Result<std::uint16_t> listen(std::uint16_t port);
  std::uint16_t port() const;

  // Stops accepting and closes every connection, WebSockets included. Returns at once: the
  // listener and the sockets are closed on the executor right after, and handlers that are
  // running finish there, keeping the route table alive until they do.
  void stop();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace kelm::net
