#include "net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/accepted_socket.h"

namespace kelm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// A server on a two-thread pool, as the runtime's executor has at least two threads.
class ServerTest : public testing::Test {
 protected:
  ~ServerTest() override {
    server_.stop();
    pool_.join();
  }

  std::uint16_t start() {
    auto port = server_.listen(0);
    EXPECT_TRUE(port) << port.error();
    return port ? *port : 0;
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(target);
  }

  asio::thread_pool pool_{2};
  HttpServer server_{pool_.get_executor(), ServerLimits{1024, std::chrono::seconds(30)}};
  asio::io_context client_io_;
};

HttpHandler answer(int status, std::string body) {
  return [status, body](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse{status, {{"Content-Type", "text/plain"}}, body};
  };
}

asio::awaitable<ServerResponse> describe(ServerRequest request) {
  std::string text = request.method + " " + request.path + " ?" + request.query + " " +
                     find_header(request.headers, "x-note").value_or("-") + " " + request.body;
  co_return ServerResponse{200, {{"X-Served", "yes"}}, std::move(text)};
}

TEST_F(ServerTest, RoutesByMethodAndPathAndAnswers404And405) {
  server_.route("GET", "/hello", answer(200, "hi"));
  server_.route("POST", "/echo", describe);
  server_.route("GET", "/assets/", describe, PathMatch::kPrefix);
  server_.route("GET", "/assets/app.js", answer(200, "the script"));
  start();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/hello", 200, "hi"},
      {"GET", "/hello?x=1", 200, "hi"},
      {"POST", "/echo?a=b%20c", 200, "POST /echo ?a=b%20c note payload"},
      {"GET", "/assets/img/logo.png", 200, "GET /assets/img/logo.png ? note payload"},
      {"GET", "/assets/app.js", 200, "the script"},
      {"GET", "/nowhere", 404, "not found"},
      {"GET", "/hello/more", 404, "not found"},
      {"DELETE", "/echo", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpRequest request;
    request.method = c.method;
    request.url = url(c.target);
    request.headers = {{"X-Note", "note"}};
    if (c.method != "DELETE") request.body = "payload";
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(find_header(response->headers, "allow"), "POST");
    }
  }
}

TEST_F(ServerTest, KeepsAConnectionAliveForSeveralRequests) {
  server_.route("GET", "/n", answer(200, "again"));
  const std::uint16_t port = start();
  beast::tcp_stream stream(client_io_);
  stream.connect(loopback(port));
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::empty_body> request(http::verb::get, "/n", 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "again");
    EXPECT_TRUE(response.keep_alive());
  }
}

TEST_F(ServerTest, RefusesARequestOverTheSizeLimit) {
  server_.route("POST", "/upload", answer(200, "taken"));
  const std::uint16_t port = start();
  tcp::socket socket(client_io_);
  socket.connect(loopback(port));
  // The declared length alone is over the limit, so the server answers before reading a body.
  asio::write(socket,
              asio::buffer(std::string_view(
                  "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2048\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result_int(), 413);
  EXPECT_EQ(response.body(), "request too large");
  EXPECT_FALSE(response.keep_alive());
}

TEST_F(ServerTest, ListeningOnAPortInUseFailsWithASentence) {
  const std::uint16_t port = start();
  HttpServer second(pool_.get_executor());
  const auto bound = second.listen(port);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "could not listen on 127.0.0.1 port " + std::to_string(port) +
                               ": Address already in use");
}

asio::awaitable<void> echo(std::shared_ptr<WebSocketSession> session) {
  for (;;) {
    auto message = co_await session->receive_text();
    if (!message) co_return;
    session->send_text("echo: " + *message);
  }
}

std::optional<ServerResponse> require_token(const ServerRequest& request) {
  if (request.query == "token=right") return std::nullopt;
  return ServerResponse{403, {}, "refused"};
}

TEST_F(ServerTest, EchoesOverAWebSocketAfterTheCheckAccepts) {
  server_.route_websocket("/ipc", {require_token, echo});
  const std::uint16_t port = start();
  websocket::stream<beast::tcp_stream> ws(client_io_);
  beast::get_lowest_layer(ws).connect(loopback(port));
  ws.handshake("127.0.0.1", "/ipc?token=right");
  for (const std::string text : {"hello", "caf\xC3\xA9", ""}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo: " + text);
  }
  ws.close(websocket::close_code::normal);
}

TEST_F(ServerTest, RefusesAWebSocketThatTheCheckRefuses) {
  server_.route_websocket("/ipc", {require_token, echo});
  const std::uint16_t port = start();
  websocket::stream<beast::tcp_stream> ws(client_io_);
  beast::get_lowest_layer(ws).connect(loopback(port));
  websocket::response_type response;
  beast::error_code error;
  ws.handshake(response, "127.0.0.1", "/ipc?token=wrong", error);
  EXPECT_EQ(error, websocket::error::upgrade_declined);
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_EQ(response.body(), "refused");
}

// The page bridge sends events from whatever thread produced them, not from the route.
TEST_F(ServerTest, SendsFromAnyThreadAndClosesWhenAsked) {
  std::promise<std::shared_ptr<WebSocketSession>> opened;
  server_.route_websocket("/ipc", {nullptr, [&opened](std::shared_ptr<WebSocketSession> session) {
                                     opened.set_value(session);
                                     return echo(session);
                                   }});
  const std::uint16_t port = start();
  websocket::stream<beast::tcp_stream> ws(client_io_);
  beast::get_lowest_layer(ws).connect(loopback(port));
  ws.handshake("127.0.0.1", "/ipc");
  const auto session = opened.get_future().get();
  session->send_text("one");
  session->send_text("two");
  session->close();
  session->send_text("after close");
  std::vector<std::string> received;
  beast::error_code error;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, error);
    if (error) break;
    received.push_back(beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
}

TEST_F(ServerTest, ClosesAWebSocketMessageOverTheSizeLimit) {
  server_.route_websocket("/ipc", {nullptr, echo});
  const std::uint16_t port = start();
  websocket::stream<beast::tcp_stream> ws(client_io_);
  beast::get_lowest_layer(ws).connect(loopback(port));
  ws.handshake("127.0.0.1", "/ipc");
  ws.write(asio::buffer(std::string(4096, 'x')));
  beast::flat_buffer buffer;
  beast::error_code error;
  ws.read(buffer, error);
  // The server may be gone before the client's answering close frame leaves, so the client's
  // own error varies; the close frame's code is what the server said.
  EXPECT_TRUE(error);
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
}

TEST_F(ServerTest, StopClosesOpenConnectionsAndTheListener) {
  server_.route("GET", "/n", answer(200, "x"));
  server_.route_websocket("/ipc", {nullptr, echo});
  const std::uint16_t port = start();
  websocket::stream<beast::tcp_stream> ws(client_io_);
  beast::get_lowest_layer(ws).connect(loopback(port));
  ws.handshake("127.0.0.1", "/ipc");
  beast::tcp_stream idle(client_io_);
  idle.connect(loopback(port));
  {  // a served request makes sure the idle connection was accepted before stop()
    http::request<http::empty_body> request(http::verb::get, "/n", 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(idle, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(idle, buffer, response);
    ASSERT_EQ(response.body(), "x");
  }

  server_.stop();

  beast::flat_buffer buffer;
  beast::error_code ws_error;
  ws.read(buffer, ws_error);
  EXPECT_TRUE(ws_error);
  char byte = 0;
  beast::error_code idle_error;
  idle.socket().read_some(asio::buffer(&byte, 1), idle_error);
  EXPECT_TRUE(idle_error == asio::error::eof || idle_error == asio::error::connection_reset)
      << idle_error.message();
  // The listener closes on the executor just after stop() returns: a connection that slipped in
  // before is closed unanswered.
  HttpRequest request;
  request.url = url("/n");
  const auto after = http_send(request);
  ASSERT_FALSE(after);
  const std::string failures[] = {
      "could not connect to 127.0.0.1: Connection refused",
      "the server at 127.0.0.1 closed the connection without answering",
      "the connection to 127.0.0.1 broke while the answer was arriving"};
  EXPECT_NE(std::ranges::find(failures, after.error()), std::end(failures)) << after.error();
}

// A server with limits of a test's own, on its own pool.
class LimitedServer : public testing::Test {
 protected:
  ~LimitedServer() override {
    if (server_) server_->stop();
    pool_.join();
  }

  std::uint16_t start(ServerLimits limits) {
    server_ = std::make_unique<HttpServer>(pool_.get_executor(), limits);
    server_->route("GET", "/n", answer(200, "served"));
    server_->route("GET", "/public", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      ServerResponse response{200, {{"Content-Type", "text/plain"}}, "for anyone"};
      response.proves_client = false;
      co_return response;
    });
    auto port = server_->listen(0);
    EXPECT_TRUE(port) << port.error();
    return port ? *port : 0;
  }

  // A connection whose blocking reads give up after 30 s, so that a server which never closes it
  // fails the test instead of hanging it.
  std::unique_ptr<tcp::socket> connect(std::uint16_t port) {
    auto socket = std::make_unique<tcp::socket>(client_io_);
    socket->connect(loopback(port));
    const timeval limit{30, 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }

  static std::string get(tcp::socket& socket, std::string_view target) {
    asio::write(socket, asio::buffer("GET " + std::string(target) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return next_answer(socket);
  }

  // The status and body of the next answer on the socket, or why none came.
  static std::string next_answer(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code error;
    http::read(socket, buffer, response, error);
    if (error) return "failed: " + error.message();
    return std::to_string(response.result_int()) + " " + response.body();
  }

  // True once the server closed the connection; false when it is still open after 30 s. A plain
  // receive, whose limit holds: a blocking Asio read would wait on past it.
  static bool closed_by_server(tcp::socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  asio::thread_pool pool_{2};
  std::unique_ptr<HttpServer> server_;
  asio::io_context client_io_;
};

TEST_F(LimitedServer, ClosesAConnectionThatDoesNotSendAWholeRequestInTime) {
  ServerLimits limits;
  limits.request = std::chrono::seconds(1);
  const std::uint16_t port = start(limits);
  struct Case {
    std::string name;
    bool served_before;   // one whole request answered first, on the same connection
    std::string partial;  // then this much of the next one, and nothing more
  };
  const Case cases[] = {
      {"nothing at all", false, ""},
      {"half a request line", false, "GET /n HT"},
      {"headers without their end", false, "GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body shorter than declared", false,
       "GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"a second request begun after a first one", true, "GET /n HTTP/1.1\r\nHo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect(port);
    if (c.served_before) {
      ASSERT_EQ(get(*socket, "/n"), "200 served");
    }
    if (!c.partial.empty()) asio::write(*socket, asio::buffer(c.partial));
    EXPECT_TRUE(closed_by_server(*socket));
  }
  // A client that sends its request at once is served.
  auto prompt = connect(port);
  EXPECT_EQ(get(*prompt, "/n"), "200 served");
}

// Any local process may open connections and send nothing, or only requests that are refused: it
// never holds more than the limit of them, while connections whose requests were served stay.
TEST_F(LimitedServer, MakesRoomForANewConnectionByClosingTheOldestThatProvedNothing) {
  ServerLimits limits;
  limits.max_unproven = 2;
  limits.unproven_grace = std::chrono::milliseconds(100);
  limits.request = std::chrono::seconds(30);
  const std::uint16_t port = start(limits);
  auto served = connect(port);
  ASSERT_EQ(get(*served, "/n"), "200 served");
  auto refused = connect(port);
  ASSERT_EQ(get(*refused, "/nowhere"), "404 not found");
  auto silent = connect(port);
  auto second_silent = connect(port);
  EXPECT_TRUE(closed_by_server(*refused)) << "the oldest that proved nothing makes room";
  auto third_silent = connect(port);
  EXPECT_TRUE(closed_by_server(*silent));
  EXPECT_EQ(get(*served, "/n"), "200 served") << "a served connection is kept";
  EXPECT_EQ(get(*third_silent, "/n"), "200 served");
  EXPECT_EQ(get(*second_silent, "/n"), "200 served");
}

// What any local process gets for the asking shows nothing about it: such a connection, kept
// alive, is still among those that make room, while one whose answer proved it stays.
TEST_F(LimitedServer, AnAnswerThatProvesNothingLeavesItsConnectionAmongThoseClosedToMakeRoom) {
  ServerLimits limits;
  limits.max_unproven = 2;
  limits.unproven_grace = std::chrono::milliseconds(100);
  limits.request = std::chrono::seconds(30);
  const std::uint16_t port = start(limits);
  auto served = connect(port);
  ASSERT_EQ(get(*served, "/n"), "200 served");
  auto first_public = connect(port);
  ASSERT_EQ(get(*first_public, "/public"), "200 for anyone");
  auto second_public = connect(port);
  ASSERT_EQ(get(*second_public, "/public"), "200 for anyone");
  auto newcomer = connect(port);
  EXPECT_TRUE(closed_by_server(*first_public)) << "the oldest that proved nothing makes room";
  ASSERT_EQ(get(*newcomer, "/public"), "200 for anyone");
  auto another = connect(port);
  EXPECT_TRUE(closed_by_server(*second_public));
  EXPECT_EQ(get(*served, "/n"), "200 served") << "a connection that proved itself is kept";
  EXPECT_EQ(get(*newcomer, "/public"), "200 for anyone");
  EXPECT_EQ(get(*another, "/n"), "200 served");
}

// Page clients that connect all at once and send their requests a moment later, as a hundred of
// them do: those beyond the limit wait their turn instead of pushing out the ones before them.
TEST_F(LimitedServer, ACrowdConnectingAtOnceBeyondTheLimitOfUnprovenConnectionsIsServedWhole) {
  ServerLimits limits;
  limits.max_unproven = 2;
  limits.silent_grace = std::chrono::seconds(30);
  limits.unproven_grace = std::chrono::seconds(30);
  limits.request = std::chrono::seconds(30);
  const std::uint16_t port = start(limits);
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  for (int i = 0; i < 10; ++i) {
    crowd.push_back(connect(port));
    asio::write(*crowd.back(), asio::buffer(std::string_view("GET /n HTTP/1.1\r\n")));
  }
  // The third is taken in beside the first two, which are still sending: it must not push them out.
  ASSERT_TRUE(support::accepted_here(crowd[2]->native_handle(), std::chrono::seconds(30)));
  for (auto& socket : crowd) {
    asio::write(*socket, asio::buffer(std::string_view("Host: 127.0.0.1\r\n\r\n")));
  }
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next_answer(*crowd[i]), "200 served");
  }
}

// Of the connections that proved nothing, one that never sent a byte is the first to make room,
// soon; one that is sending a request keeps its room far longer.
TEST_F(LimitedServer, AConnectionThatSentNothingMakesRoomBeforeOneThatIsSendingItsRequest) {
  ServerLimits limits;
  limits.max_unproven = 2;
  limits.silent_grace = std::chrono::milliseconds(100);
  limits.unproven_grace = std::chrono::seconds(30);
  limits.request = std::chrono::seconds(30);
  const std::uint16_t port = start(limits);
  auto sending = connect(port);
  asio::write(*sending, asio::buffer(std::string_view("GET /n HTTP/1.1\r\n")));
  auto silent = connect(port);
  auto newcomer = connect(port);
  EXPECT_TRUE(closed_by_server(*silent)) << "the one that sent nothing made room";
  asio::write(*sending, asio::buffer(std::string_view("Host: 127.0.0.1\r\n\r\n")));
  EXPECT_EQ(next_answer(*sending), "200 served");
  EXPECT_EQ(get(*newcomer, "/n"), "200 served");
}

// Every reply leaves at once, however it is cut into segments: the accepting side sets
// TCP_NODELAY, which only it can see.
TEST_F(LimitedServer, EveryAcceptedConnectionSendsWithoutWaitingForAcknowledgements) {
  const std::uint16_t port = start(ServerLimits{});
  for (const char* target : {"/n", "/nowhere"}) {
    SCOPED_TRACE(target);
    auto no_delay = support::accepted_socket_no_delay(
        port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(no_delay) << no_delay.error();
    EXPECT_TRUE(*no_delay);
  }
}

TEST_F(LimitedServer, LeavesAConnectionBeyondTheCapWaitingUntilAnotherEnds) {
  ServerLimits limits;
  limits.max_connections = 1;
  const std::uint16_t port = start(limits);
  auto first = connect(port);
  ASSERT_EQ(get(*first, "/n"), "200 served");
  auto second = connect(port);
  asio::write(*second,
              asio::buffer(std::string_view("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  ASSERT_EQ(get(*first, "/n"), "200 served");
  EXPECT_EQ(second->available(), 0u) << "answered while the first was still open";
  first->close();
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code error;
  http::read(*second, buffer, response, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(response.body(), "served");
}

}  // namespace
}  // namespace kelm::net
