/*
 * Builds and sends requests to the account API and turns failures into CloudError values. api_call
 * fetches a session token and hands over to api_call_with_token, which makes the HTTP request,
 * sends it through the logging layer and compares the status with the request's own success list.
 * The two unreadable-reply functions serve callers whose request succeeded but whose body could
 * not be read.
 */
#include "cloud/api_call.h"

#include <algorithm>
#include <fmt/format.h>

#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/text.h"
#include "netlog/http.h"

namespace kelm::cloud {

net::HttpRequest cloud_request(std::string method, std::string url) {
  return net::client_request(net::account_http_client(), std::move(method), std::move(url));
}

// The path is appended to the base as it is, so ids in it must already have gone through
// path_segment. The caller's headers come last and replace none of those set here.
net::HttpRequest api_http_request(const ApiRequest& request, std::string_view token,
                                  net::HttpClientHandle client) {
  net::HttpRequest http = net::client_request(std::move(client), request.method, env_base_urls().api + request.path);
  http.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  if (request.json) {
    http.headers.push_back({"Content-Type", "application/json"});
    http.body = *request.json;
  }
  for (const auto& header : request.headers) http.headers.push_back(header);
  return http;
}

// Both arguments are taken by value, so they live in the coroutine's frame while the send is
// suspended.
boost::asio::awaitable<CloudResult<ApiReply>> api_call_with_token(ApiRequest request, std::string token) {
  auto reply = co_await netlog::send_logged(api_http_request(request, token));
  if (!reply) co_return cloud_unreachable(reply.error());
  // The body is made valid UTF-8 before either the error reader or the caller's JSON reader sees
  // it.
  ApiReply out{reply->status, std::move(reply->headers), make_valid_utf8(reply->body)};
  if (std::find(request.success.begin(), request.success.end(), out.status) == request.success.end()) {
    co_return std::unexpected(read_cloud_error(static_cast<std::uint16_t>(out.status), out.body));
  }
  co_return out;
}

boost::asio::awaitable<CloudResult<ApiReply>> api_call(AuthState& auth, ApiRequest request) {
  auto token = co_await session_token(auth);
  if (!token) co_return std::unexpected(to_cloud_error(token.error()));
  co_return co_await api_call_with_token(std::move(request), std::move(*token));
}

CloudError unreadable_reply(std::string_view noun, std::string_view fault) {
  return {CloudError::Kind::Other,
          netlog::unreadable_answer(kAccountService, fmt::format("{}: {}", noun, fault))};
}

// The fault goes only to the log. The message says the change was saved, so the user has no cause
// to repeat it.
CloudError unreadable_write_reply(std::string_view fault) {
  netlog::log_unreadable_answer(kAccountService, fmt::format("the answer to a write: {}", fault));
  return {
      CloudError::Kind::Other,
      "Kelm saved it, but Kelm's account service sent an answer Kelm could not read. It shows once "
      "the list is read again."};
}

std::string path_segment(std::string_view id) {
  std::string out;
  // Unsigned, so a byte above 0x7F formats as two hex digits: 0xC3 becomes %C3.
  for (unsigned char c : id) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kelm::cloud
