#pragma once
// Signing in to a Microsoft 365 or Outlook mailbox as a public client: the app registration from
// the environment, the authorization URL, the one-shot loopback redirect with its code exchange,
// and the refresh of the stored token set. Token requests run with a connect limit of 10 seconds
// and a limit of 30 seconds on the whole exchange, so a hung login host cannot stall a pass, and
// are recorded in the debug-call log without their bodies (which carry codes and tokens).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::ingest {

// The stored token set of one Microsoft mailbox: the secret of its keyring entry.
struct MsTokens {
  std::string access_token;
  std::string refresh_token;  // empty when Microsoft issued none
  std::string expires_at;     // RFC 3339 UTC with milliseconds; informational only
};
const JsonRecord<MsTokens>& json_shape(const MsTokens*);
// Compact JSON with the three keys in their fixed order.
std::string ms_tokens_json(const MsTokens& tokens);

// The token endpoint's reply as far as it is read.
struct MsTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};
const JsonRecord<MsTokenResponse>& json_shape(const MsTokenResponse*);

// The reply's tokens; the fallback refresh token stands in when the reply brings none (or an
// empty one). The lifetime is 3600 seconds when the reply names none.
MsTokens ms_tokens_from_reply(const MsTokenResponse& reply, std::string fallback_refresh_token);

inline constexpr std::string_view kMsPlaceholderClientId = "TODO-REGISTER";
// "Mail.Read User.Read offline_access" on Microsoft Graph, as one scope text.
inline constexpr std::string_view kMsScope =
    "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read offline_access";

// KELM_MS_CLIENT_ID trimmed, or the placeholder when unset or blank. Read on every call.
std::string ms_client_id();
// KELM_MS_TENANT_ID trimmed when it is 1 to 64 letters, digits, "-" or "."; else "common".
std::string ms_tenant();
// Refuses to start a sign-in without an app registration or with a malformed tenant variable.
Result<void> ms_config_check();

// The identity platform's authorize page for a loopback redirect on `port`.
std::string ms_authorize_url(std::uint16_t port, std::string_view state, std::string_view challenge);

// The code of the browser's request line, or why the redirect is refused. An error from Microsoft
// wins over every other check.
Result<std::string> parse_ms_redirect(std::string_view request_line, std::string_view expected_state);

// A TCP listener on 127.0.0.1 at a port the system chose, bound on the calling coroutine's
// executor. Dropping it closes the port.
class MsListener;
struct MsListenerClose {
  void operator()(MsListener* listener) const;
};
using MsListenerPtr = std::unique_ptr<MsListener, MsListenerClose>;
// "could not open a local port for sign-in: " + cause on failure.
boost::asio::awaitable<Result<MsListenerPtr>> ms_listen();
// "could not read the local port: " + cause on failure.
Result<std::uint16_t> ms_listener_port(const MsListener& listener);

// Accepts one connection, reads the redirect, exchanges its code, answers the browser with a
// small page, and answers the token set or the sentence the page showed. Sets no deadline: the
// caller abandons the await (cancelling it) when its own limit passes, which drops the listener.
boost::asio::awaitable<Result<MsTokens>> ms_sign_in(MsListenerPtr listener, std::uint16_t port,
                                                    std::string state, std::string verifier);

// The refresh_token grant; the answer keeps the given refresh token when Microsoft sends no new
// one.
boost::asio::awaitable<Result<MsTokens>> ms_refresh_token(std::string refresh_token);

}  // namespace kelm::ingest
