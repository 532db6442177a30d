/*
 * Works out the Ollama server's base URL from the environment and finds out whether something
 * answers there. There are two ways to ask: a bare TCP connect that blocks its thread, and
 * coroutines that request /api/version over HTTP. On the HTTP path server_fault sorts a transport
 * failure into a kind, and inspect_ollama turns that kind, or the reply's status, into a
 * ServerProbe. The functions share no state and take the URL as an argument; it must carry a
 * scheme, as the result of ollama_base_url does, or no host can be read from it.
 */
#include "model/ollama.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/text.h"
#include "model/local_server.h"
#include "net/http_client.h"
#include "netlog/http.h"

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

}  // namespace

std::string ollama_base_url() {
  const char* raw = std::getenv("OLLAMA_HOST");
  std::string value = raw != nullptr && valid_utf8(raw) ? trim(raw) : std::string();
  if (value.empty()) value = "http://127.0.0.1:11434";
  while (value.ends_with('/')) value.pop_back();
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

// Compares the host alone; port and path play no part. "localhost:11434" without a scheme gives
// false, because the parser finds no host in it.
bool is_local_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string host = ascii_lower(std::string_view(parsed->host().data(), parsed->host().size()));
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "0.0.0.0";
}

bool reachable_within_a_second(std::string_view base_url) {
  const auto target = host_and_port(base_url);
  if (!target) return false;
  // One deadline for the whole address list, so a host with several addresses does not get a
  // second for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target->first.c_str(), target->second.c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
    // A non-blocking connect that cannot finish at once reports EINPROGRESS; its outcome is known
    // when the socket turns writable.
    if (!connected && errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int ready = -1;
      // A signal can interrupt poll, so the time left is worked out afresh for each try. Rounding
      // up keeps the last 0.4 ms from becoming a poll of 0 ms, which would not wait at all.
      for (auto left = deadline - std::chrono::steady_clock::now(); left > left.zero();
           left = deadline - std::chrono::steady_clock::now()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ready = ::poll(&wait, 1, static_cast<int>(ms));
        if (ready >= 0 || errno != EINTR) break;
      }
      // A refused connect makes the socket writable too, so SO_ERROR has to tell success from
      // failure. After a timeout `ready` is 0 and the address counts as not connected.
      int error = 0;
      socklen_t length = sizeof error;
      connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// The phrases are built to follow "is running but" in running_but; kNotListening has none, since
// nothing runs there. `limit` serves the wording alone and is cut to whole seconds: 2500 ms reads
// "2 s".
ServerFault server_fault(const Error& transport_error, std::chrono::milliseconds limit) {
  switch (transport_error.kind()) {
    // A connection that was not made in time is as good as nothing listening.
    case ErrorKind::kUnreachable:
    case ErrorKind::kConnectTimeout:
      return {ServerFault::Kind::kNotListening, {}};
    case ErrorKind::kTimeout:
    case ErrorKind::kStalled: {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return {ServerFault::Kind::kSlow, fmt::format("did not answer within {} s", seconds)};
    }
    case ErrorKind::kNoReply:
      return {ServerFault::Kind::kBroken, "closed the connection without answering"};
    case ErrorKind::kNotHttp:
      return {ServerFault::Kind::kBroken, "sent an answer that is not HTTP"};
    case ErrorKind::kBroken:
      return {ServerFault::Kind::kBroken, "broke off its answer before the end"};
    default:
      // A secure connection or a request that failed otherwise: the client's own sentence says how.
      return {ServerFault::Kind::kBroken, "could not be asked: " + transport_error};
  }
}

std::string running_but(std::string_view base_url, std::string_view did) {
  return fmt::format("Ollama at {} is running but {}. Kelm will try again on the next pass.",
                     base_url, did);
}

// Takes the URL by value so that the string lives in the coroutine's frame across the co_await.
// Any reply proves that a server is there, so a 404 or 500 is kFailing, not kNotListening.
asio::awaitable<ServerProbe> inspect_ollama(std::string base_url) {
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(2);
  net::HttpRequest request;
  request.url = base_url + "/api/version";
  request.connect_timeout = kLimit;
  request.total_timeout = kLimit;
  auto reply = co_await netlog::send_logged(std::move(request));
  if (reply && reply->status >= 200 && reply->status <= 299)
    co_return ServerProbe{ServerProbe::State::kAnswers, {}};
  if (reply) {
    co_return ServerProbe{ServerProbe::State::kFailing,
                          "answered " + netlog::status_text(reply->status)};
  }
  ServerFault fault = server_fault(reply.error(), kLimit);
  switch (fault.kind) {
    case ServerFault::Kind::kNotListening:
      co_return ServerProbe{ServerProbe::State::kNotListening, {}};
    case ServerFault::Kind::kSlow:
      co_return ServerProbe{ServerProbe::State::kSlow, std::move(fault.did)};
    case ServerFault::Kind::kBroken:
      co_return ServerProbe{ServerProbe::State::kFailing, std::move(fault.did)};
  }
  // Each enumerator has returned above; this keeps the coroutine from running off its end on a
  // value outside the enum.
  co_return ServerProbe{ServerProbe::State::kFailing, std::move(fault.did)};
}

// A slow or failing server gives false just like an absent one; inspect_ollama tells them apart.
asio::awaitable<bool> probe_ollama(std::string base_url) {
  const ServerProbe probe = co_await inspect_ollama(std::move(base_url));
  co_return probe.state == ServerProbe::State::kAnswers;
}

asio::awaitable<std::optional<std::string>> describe_ollama_status(std::string base_url) {
  co_return co_await ensure_ollama_running(std::move(base_url));
}

}  // namespace kelm::model
