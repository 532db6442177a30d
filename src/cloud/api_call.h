#pragma once
// The account-service call: the one sequence of every request to the account API. A session
// token (renewed when due), the API base of the chosen environment, the bearer header, one logged
// send, the reply read as text, and on any status but success the CloudError of its status and body.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/json_reader.h"
#include "net/http_client.h"
#include "net/shared_clients.h"

namespace kelm::cloud {

struct ApiRequest {
  std::string method = "GET";
  std::string path;                 // under the API base, with the operation's query: "/v1/me"
  std::optional<std::string> json;  // the request record as JSON text (writes only)
  net::HttpHeaders headers;         // further headers an operation names
  std::vector<int> success = {200};
};

struct ApiReply {
  int status = 0;
  net::HttpHeaders headers;
  std::string body;  // invalid UTF-8 replaced
};

// A request to the account service or its identity server, over the shared account client.
net::HttpRequest cloud_request(std::string method, std::string url);

// The HTTP request of an account-service call with this token, over the given shared client (the
// account client unless the caller sends it another way, such as the chat's stream of events).
net::HttpRequest api_http_request(const ApiRequest& request, std::string_view token,
                                  net::HttpClientHandle client = net::account_http_client());

// One call with a token the caller already has.
boost::asio::awaitable<CloudResult<ApiReply>> api_call_with_token(ApiRequest request, std::string token);

// One call with the session's token (session_token: renewed single-flight when it expires within a
// minute); no usable session ends the call before anything is sent.
boost::asio::awaitable<CloudResult<ApiReply>> api_call(AuthState& auth, ApiRequest request);

// How the founder's sentences name the account service.
inline constexpr std::string_view kAccountService = "Kelm's account service";

// A record that could not be read: the sentence names the service and says Kelm will try again;
// the noun and the reader's words (`fault`) go to the debug-call log.
CloudError unreadable_reply(std::string_view noun, std::string_view fault);
// A write whose success reply could not be read: the service has applied the change already.
CloudError unreadable_write_reply(std::string_view fault);

// api_call, its success body read as T; an unreadable body is unreadable_reply's.
template <class T>
boost::asio::awaitable<CloudResult<T>> api_read(AuthState& auth, ApiRequest request, std::string noun) {
  auto reply = co_await api_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto record = read_json_text<T>(reply->body);
  if (!record) co_return std::unexpected(unreadable_reply(noun, record.error()));
  co_return std::move(*record);
}

// An id as one URL path segment: every byte but A-Z a-z 0-9 "-" "_" "~" percent-encoded, and "."
// too, so "." and ".." can never climb out of the path.
std::string path_segment(std::string_view id);

}  // namespace kelm::cloud
