#include "support/websocket_client.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kelm::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string own_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
void set_receive_limit(tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

struct WebSocketClient::Impl {
  asio::io_context io;
  // Built on io, so it must stay declared after it; it is then also destroyed first.
  beast::websocket::stream<tcp::socket> ws{io};
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr's deleter needs the full type.
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() {
  // A moved-from client holds no Impl, and connect's return moves one. The socket is closed
  // directly, without a WebSocket closing handshake.
  if (impl_) {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  }
}

Result<WebSocketClient> WebSocketClient::connect(std::uint16_t port, const std::string& target, std::string host,
                                                 std::string origin) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("cannot connect: " + ec.message());
  set_receive_limit(impl->ws.next_layer(), std::chrono::seconds(10));
  if (host.empty()) host = own_address(port);
  // Must be installed before the handshake, which runs it on the upgrade request. The stream keeps
  // the callback, hence the capture by copy. An empty origin leaves the header out altogether.
  impl->ws.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& request) {
    if (!origin.empty()) request.set(beast::http::field::origin, origin);
  }));
  beast::websocket::response_type response;
  impl->ws.handshake(response, host, target, ec);
  if (ec) {
    if (response.result_int() != 0) return fail("refused: " + std::to_string(response.result_int()));
    return fail("handshake failed: " + ec.message());
  }
  return WebSocketClient(std::move(impl));
}

Result<void> WebSocketClient::send(const std::string& text) {
  beast::error_code ec;
  // Marks the messages that follow as text rather than binary.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return fail("cannot send: " + ec.message());
  return ok();
}

Result<std::string> WebSocketClient::receive(std::chrono::milliseconds limit) {
  set_receive_limit(impl_->ws.next_layer(), limit);
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Reads one complete message, so a fragmented one still arrives as a single string.
  impl_->ws.read(buffer, ec);
  if (ec) return fail("nothing received: " + ec.message());
  return beast::buffers_to_string(buffer.data());
}

namespace {

Result<HttpAnswer> read_answer(tcp::socket& socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(socket, buffer, response, ec);
  if (ec) return fail("no answer: " + ec.message());
  HttpAnswer answer{static_cast<int>(response.result_int()), response.body(), {}};
  // Repeated headers, such as two Set-Cookie lines, stay separate entries in the order received.
  for (const auto& field : response) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return answer;
}

}  // namespace

Result<HttpAnswer> http_get(std::uint16_t port, const std::string& target, std::string host) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("cannot connect: " + ec.message());
  set_receive_limit(socket, std::chrono::seconds(10));
  // 11 is Beast's notation for HTTP/1.1.
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target, 11);
  request.set(beast::http::field::host, host.empty() ? own_address(port) : host);
  beast::http::write(socket, request, ec);
  if (ec) return fail("cannot send: " + ec.message());
  return read_answer(socket);
}

Result<HttpAnswer> http_raw(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("cannot connect: " + ec.message());
  set_receive_limit(socket, std::chrono::seconds(10));
  // The bytes go out exactly as given, so a caller can send malformed requests. It must supply the
  // blank line that ends the headers itself, or the server may keep waiting for more.
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return fail("cannot send: " + ec.message());
  return read_answer(socket);
}

}  // namespace kelm::support
