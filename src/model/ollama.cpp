#include "model/ollama.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "cloud/http.h"
#include "core/text.h"
#include "model/local_server.h"

namespace kelm::model {

namespace asio = boost::asio;

namespace {

std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string host(parsed->host().data(), parsed->host().size());
  if (host.empty()) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string port(parsed->port().data(), parsed->port().size());
  if (port.empty()) {
    const std::string scheme = ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
    if (scheme == "http" || scheme == "ws") port = "80";
    else if (scheme == "https" || scheme == "wss") port = "443";
    else if (scheme == "ftp") port = "21";
    else return std::nullopt;
  }
  return std::pair{host, port};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string ollama_base_url() {
  const char* raw = std::getenv("OLLAMA_HOST");
  std::string value = raw != nullptr && valid_utf8(raw) ? trim(raw) : std::string();
  if (value.empty()) value = "http://127.0.0.1:11434";
  while (value.ends_with('/')) value.pop_back();
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

bool is_local_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string host = ascii_lower(std::string_view(parsed->host().data(), parsed->host().size()));
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "0.0.0.0";
}

asio::awaitable<bool> reachable_within_a_second(std::string base_url) {
  using namespace asio::experimental::awaitable_operators;
  const auto target = host_and_port(base_url);
  if (!target) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, std::chrono::seconds(1));
  auto attempt = [&]() -> asio::awaitable<bool> {
    // An address written as numbers (the usual 127.0.0.1) is connected to directly, without a
    // trip through the resolver's thread.
    boost::system::error_code not_numeric;
    const auto address = asio::ip::make_address(target->first, not_numeric);
    const auto port = parse_port(target->second);
    if (!not_numeric && port) {
      auto [connect_error] = co_await socket.async_connect(asio::ip::tcp::endpoint(address, *port),
                                                           asio::as_tuple(asio::use_awaitable));
      co_return !connect_error;
    }
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(target->first, target->second, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return false;
    auto [connect_error, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return !connect_error;
  };
  auto deadline = [&]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto outcome = co_await (attempt() || deadline());
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<bool> probe_ollama(std::string base_url) {
  net::HttpRequest request;
  request.url = base_url + "/api/version";
  request.connect_timeout = std::chrono::seconds(2);
  request.total_timeout = std::chrono::seconds(2);
  auto reply = co_await cloud::send_logged(std::move(request));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

asio::awaitable<std::optional<std::string>> describe_ollama_status(std::string base_url) {
  co_return co_await ensure_ollama_running(std::move(base_url));
}

}  // namespace kelm::model
