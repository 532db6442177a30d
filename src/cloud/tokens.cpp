/*
 * Keeps the session's token set in the keyring, hands out access tokens and renews them at the
 * identity server's token endpoint. session_token reads the set and returns its access token while
 * that is good for more than the margin; otherwise it takes auth.refresh_lock, reads again and
 * passes the set to refresh_session. That posts the refresh token through post_token_request,
 * saves the new set and returns its access token. The keyring entry is the shared state, which is
 * why it is read again under the lock. Only an invalid_grant answer makes a renewal delete it;
 * other failures leave it in place.
 */
#include "cloud/tokens.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/api_call.h"
#include "cloud/endpoints.h"
#include "core/text.h"
#include "core/time.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "platform/keychain_wait.h"
#include "runtime/runtime.h"

namespace kelm::cloud {

namespace {

namespace asio = boost::asio;

// A successful token reply as the server sends it. The lifetime is relative here;
// post_token_request turns it into the absolute expires_at of Tokens and fills in what is absent.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
};

// The pointer parameter goes unused and only selects the overload by type. The static is built on
// the first call and shared afterwards, so returning a reference is sound.
const JsonRecord<TokenResponse>& json_shape(const TokenResponse*) {
  static const auto shape = JsonRecord<TokenResponse>("struct TokenResponse")
                                .field("access_token", &TokenResponse::access_token)
                                .field("refresh_token", &TokenResponse::refresh_token)
                                .field("expires_in", &TokenResponse::expires_in)
                                .field("scope", &TokenResponse::scope);
  return shape;
}

struct OAuthErrorBody {
  std::optional<std::string> error;
};

const JsonRecord<OAuthErrorBody>& json_shape(const OAuthErrorBody*) {
  static const auto shape = JsonRecord<OAuthErrorBody>("struct OAuthErrorBody").field("error", &OAuthErrorBody::error);
  return shape;
}

constexpr std::string_view kExpired = "this session has expired. Sign in again.";

// Joins the pairs in the order given. Only values are percent-encoded, so keys have to be plain
// names that need no escaping.
std::string form_body(const Form& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += query_pair(key, value);
  }
  return body;
}

// Built outside the coroutine: g++ 12 mishandles string literals inside a co_await expression.
Form renewal_form(const std::string& refresh_token) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", std::string(kClientId)}};
}

// The comparison is strict: with expires_at 1000 and a margin of 60, a token is still used at 939
// (999 < 1000) and renewed from 940 on.
bool expires_soon(const Tokens& tokens) { return !(unix_now_secs() + kValidityMarginSecs < tokens.expires_at); }

}  // namespace

// These names must match the keys tokens_json writes, or load_tokens could not read back a set
// that save_tokens stored.
const JsonRecord<Tokens>& json_shape(const Tokens*) {
  static const auto shape = JsonRecord<Tokens>("struct Tokens")
                                .field("access_token", &Tokens::access_token)
                                .field("refresh_token", &Tokens::refresh_token)
                                .field("expires_at", &Tokens::expires_at)
                                .field("scope", &Tokens::scope);
  return shape;
}

std::string tokens_json(const Tokens& tokens) {
  nlohmann::ordered_json json;
  json["access_token"] = tokens.access_token;
  json["refresh_token"] = tokens.refresh_token;
  json["expires_at"] = tokens.expires_at;
  json["scope"] = tokens.scope ? nlohmann::ordered_json(*tokens.scope) : nlohmann::ordered_json(nullptr);
  // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so
  // writing a set does not fail on them.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CloudError to_cloud_error(const SessionError& error) {
  return {error.kind == SessionError::Kind::SignedOut ? CloudError::Kind::NotSignedIn
                                                      : CloudError::Kind::Other,
          error.message, error.unreachable, error.cause};
}

std::uint64_t unix_now_secs() {
  // The process's clock: the session's renewal is shared by every caller of the account service
  // behind one lock.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number if cast and
  // make every token look expired.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::string query_pair(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  // Unsigned, because plain char may be signed and bytes above 0x7F would then format as negative
  // numbers. A space becomes %20 and the two UTF-8 bytes of é become %C3%A9.
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<Tokens> load_tokens() {
  if (local_only()) return std::nullopt;
  auto stored = platform::keychain_get(platform::keychain_service(), kTokensAccount);
  // The outer test is a failed read, the inner one a missing entry. Callers cannot tell them
  // apart: both end as "not signed in" in load_session_tokens.
  if (!stored || !*stored) return std::nullopt;
  auto tokens = read_json_text<Tokens>(**stored);
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

Result<void> save_tokens(const Tokens& tokens) {
  return platform::keychain_set(platform::keychain_service(), kTokensAccount, tokens_json(tokens));
}

void forget_refused_session(std::string_view refresh_token) {
  auto stored = load_tokens();
  // Compares first because a new sign-in may have replaced the set while the refusal was on its
  // way; that newer session must survive.
  if (stored && stored->refresh_token == refresh_token) {
    (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount);
  }
}

asio::awaitable<Result<std::optional<Tokens>>> keychain_read_timed(std::chrono::milliseconds deadline) {
  runtime::Runtime* runtime = runtime::Runtime::current();
  // Without a runtime there is no pool to use, so the read blocks the calling thread and the
  // deadline does not apply.
  if (runtime == nullptr) co_return load_tokens();
  try {
    co_return co_await runtime->on_blocking_pool(
        [] { return load_tokens(); }, deadline,
        Error(ErrorKind::kKeyring, std::string(platform::kKeyringDidNotRelease)));
  } catch (const std::exception&) {
    // The read's task failed: as good as no answer.
    co_return fail(ErrorKind::kKeyring, std::string(platform::kKeyringDidNotRelease));
  }
}

asio::awaitable<SessionResult<Tokens>> load_session_tokens() {
  auto read = co_await keychain_read_timed();
  // No answer from the keyring is not the same as no session: Unavailable lets the caller say so
  // without treating the user as signed out.
  if (!read) {
    co_return std::unexpected(
        SessionError{SessionError::Kind::Unavailable, read.error(), false, read.error().kind()});
  }
  if (!*read) co_return std::unexpected(SessionError{SessionError::Kind::SignedOut, "not signed in"});
  co_return std::move(**read);
}

asio::awaitable<SessionResult<std::string>> session_token(AuthState& auth) {
  auto tokens = co_await load_session_tokens();
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  // The common case returns here without touching the lock.
  if (!expires_soon(*tokens)) co_return std::move(tokens->access_token);

  // Held until the coroutine ends, so it covers the renewal and the save in refresh_session.
  // Released earlier, two callers could both send the same refresh token.
  AsyncLock held = co_await auth.refresh_lock.lock();
  // Another caller may have renewed the set while this one waited.
  auto current = co_await load_session_tokens();
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!expires_soon(*current)) co_return std::move(current->access_token);
  co_return co_await refresh_session(std::move(*current));
}

asio::awaitable<SessionResult<std::string>> refresh_session(Tokens tokens) {
  // With no refresh token there is nothing to send, so an expired access token means signing in
  // again.
  if (tokens.refresh_token.empty()) {
    co_return std::unexpected(SessionError{SessionError::Kind::SignedOut, std::string(kExpired)});
  }
  // Needed three times: for the request, to recognise the refused set in the keyring, and as the
  // fallback when the reply brings no new refresh token.
  const std::string sent_refresh = tokens.refresh_token;
  auto renewed = co_await post_token_request(renewal_form(sent_refresh));
  if (!renewed) {
    const TokenError& error = renewed.error();
    // This OAuth code says the refresh token itself is no longer accepted, so keeping it would
    // only repeat the refusal. An error without a code compares unequal and takes the path below.
    if (error.error == std::optional<std::string>("invalid_grant")) {
      if (runtime::Runtime* runtime = runtime::Runtime::current()) {
        try {
          Error no_answer(ErrorKind::kKeyring, std::string(platform::kKeyringNoAnswer));
          // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
          auto job = [sent_refresh] { forget_refused_session(sent_refresh); };
          (void)co_await runtime->on_blocking_pool(std::move(job), std::chrono::seconds(60), std::move(no_answer));
        } catch (const std::exception&) {
          // Whether the deletion finished is not looked at.
        }
      } else {
        forget_refused_session(sent_refresh);
      }
      co_return std::unexpected(
          SessionError{SessionError::Kind::SignedOut, std::string(kExpired) + " (" + error.message + ")"});
    }
    // All other failures, a 503 as much as a lost connection, may pass, so the stored set is kept
    // for another try.
    co_return std::unexpected(
        SessionError{SessionError::Kind::Unavailable,
                     "could not reach Kelm to renew the session — the sign-in on this computer is "
                     "kept, try again shortly. (" +
                         error.message + ")",
                     true, error.cause});
  }
  Tokens next = std::move(*renewed);
  // OAuth lets a server leave the refresh token out of a renewal, in which case the old one stays
  // in use. Without this line the next renewal would stop at the empty check above.
  if (next.refresh_token.empty()) next.refresh_token = sent_refresh;
  if (auto saved = save_tokens(next); !saved) {
    co_return std::unexpected(
        SessionError{SessionError::Kind::Unavailable, saved.error(), false, saved.error().kind()});
  }
  co_return std::move(next.access_token);
}

// A body that is not readable JSON, such as a proxy's HTML page, gives no code, just like JSON
// without an error key.
std::optional<std::string> oauth_error_code(std::string_view body) {
  auto read = read_json_text<OAuthErrorBody>(body);
  if (!read) return std::nullopt;
  return read->error;
}

asio::awaitable<std::expected<Tokens, TokenError>> post_token_request(Form form) {
  net::HttpRequest request = cloud_request("POST", env_base_urls().identity + "/api/auth/oauth2/token");
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_body(form);
  netlog::TimedReply timed = co_await netlog::send_timed(request);

  // The form carries the code verifier or the refresh token, the reply the new tokens: neither is
  // recorded.
  net::HttpRequest logged = request;
  logged.body.clear();
  if (!timed.reply) {
    netlog::log_http_call(logged, std::nullopt, false, timed.elapsed,
                          netlog::describe_send_error(timed.reply.error()));
    co_return std::unexpected(TokenError{"could not reach Kelm: " + timed.reply.error(),
                                         std::nullopt, std::nullopt, timed.reply.error().kind()});
  }
  const int status = timed.reply->status;
  // Made valid before use, since parts of the body can end up in the error message shown to the
  // user.
  const std::string body = make_valid_utf8(timed.reply->body);
  if (status >= 200 && status <= 299) {
    netlog::log_http_call(logged, status, true, timed.elapsed, std::nullopt);
    auto response = read_json_text<TokenResponse>(body);
    if (!response) {
      // The status is kept but no OAuth code is set, so refresh_session takes a garbled 200 for a
      // passing fault and does not delete the session.
      co_return std::unexpected(TokenError{
          netlog::unreadable_answer(kAccountService, "the session's renewal: " + response.error()),
          std::nullopt, static_cast<std::uint16_t>(status)});
    }
    Tokens tokens;
    tokens.access_token = std::move(response->access_token);
    tokens.refresh_token = response->refresh_token.value_or("");
    // Counted from the arrival of the reply, with an hour assumed when no lifetime is given: at
    // 1000 that gives 4600, so session_token renews from 4540 on.
    tokens.expires_at = unix_now_secs() + response->expires_in.value_or(3600);
    tokens.scope = std::move(response->scope);
    co_return tokens;
  }

  const std::optional<std::string> code = oauth_error_code(body);
  // The log gets only the error code; the body text goes into the returned message instead.
  netlog::log_http_call(logged, status, false, timed.elapsed,
                code ? "oauth error: " + *code : std::string("refused without an oauth error code"));
  const std::string snippet = cut_chars(trim(body), 300);
  const std::string status_words = netlog::status_text(status);
  std::string message;
  // The server's own words come first, whatever the status: a 503 with a body quotes it, and only
  // an empty 5xx gets the service-fault sentence.
  if (!snippet.empty()) {
    message = "Kelm refused the sign-in (" + status_words + "): " + snippet;
  } else if (status >= 500 && status <= 599) {
    message = "Kelm's sign-in service failed (" + status_words +
              "). This is a fault on Kelm's side, not your account — nothing you can change here will fix it. Try "
              "again shortly.";
  } else {
    message = "Kelm refused the sign-in (" + status_words + "), without saying why.";
  }
  co_return std::unexpected(TokenError{std::move(message), code, static_cast<std::uint16_t>(status)});
}

}  // namespace kelm::cloud
