#pragma once
// The founder's session with the account service: the token set kept only in the system keyring
// (entry `kelm-tokens`), the token endpoint of the identity server, and `session_token`, which
// hands out an access token good for at least another minute, renewing it single-flight first.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

inline constexpr std::string_view kTokensAccount = "kelm-tokens";
inline constexpr std::string_view kClientId = "kelm-desktop";
// An access token counts as expired this long before its expiry.
inline constexpr std::uint64_t kValidityMarginSecs = 60;

struct Tokens {
  std::string access_token;
  std::string refresh_token;  // empty when the identity server never sent one
  std::uint64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> scope;
};
const JsonRecord<Tokens>& json_shape(const Tokens*);
// Compact JSON, keys access_token, refresh_token, expires_at, scope (null when absent).
std::string tokens_json(const Tokens& tokens);

struct TokenError {
  std::string message;
  std::optional<std::string> error;  // the OAuth error code
  std::optional<std::uint16_t> status;
  ErrorKind cause = ErrorKind::kOther;  // the transport's kind when no answer came
};

struct SessionError {
  enum class Kind : std::uint8_t { SignedOut, Unavailable };
  Kind kind = Kind::SignedOut;
  std::string message;
  bool unreachable = false;  // Unavailable because the service could not be reached
  ErrorKind cause = ErrorKind::kOther;  // what failed, when Unavailable (the keyring, the transport)
};
// SignedOut -> NotSignedIn, Unavailable -> Other; the message, unreachable and cause unchanged.
CloudError to_cloud_error(const SessionError& error);

template <class T>
using SessionResult = std::expected<T, SessionError>;

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_secs();

// key + "=" + the value percent-encoded (unreserved bytes kept, every other "%XX", upper-case).
std::string query_pair(std::string_view key, std::string_view value);

using Form = std::vector<std::pair<std::string, std::string>>;

// Blocking keyring calls; run them on the blocking pool from async code.
// None in local-only mode (without touching the keyring), and for a failed read, no entry or a
// value that is not a token set.
std::optional<Tokens> load_tokens();
Result<void> save_tokens(const Tokens& tokens);
// Deletes the stored set only while it still holds this refresh token; failures are ignored.
void forget_refused_session(std::string_view refresh_token);

// The stored set read on the blocking pool: the set, none stored, or (as the error) no answer
// within the deadline.
boost::asio::awaitable<Result<std::optional<Tokens>>> keychain_read_timed(
    std::chrono::milliseconds deadline = std::chrono::seconds(60));

// keychain_read_timed with its outcomes as SessionErrors.
boost::asio::awaitable<SessionResult<Tokens>> load_session_tokens();

// The access token, renewed first (under auth.refresh_lock) when it expires within 60 seconds.
boost::asio::awaitable<SessionResult<std::string>> session_token(AuthState& auth);

// Renews the given set and stores the result; the caller holds auth.refresh_lock.
boost::asio::awaitable<SessionResult<std::string>> refresh_session(Tokens tokens);

// POSTs the form to the identity server's token endpoint; reads or writes no keyring entry.
boost::asio::awaitable<std::expected<Tokens, TokenError>> post_token_request(Form form);

// The OAuth error code of a token endpoint's failure body.
std::optional<std::string> oauth_error_code(std::string_view body);

}  // namespace kelm::cloud
