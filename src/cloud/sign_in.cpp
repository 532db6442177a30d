/*
 * Runs the browser sign-in from both ends and reports who is signed in. sign_in and create_account
 * check the backends, let begin_sign_in register a pending attempt in the AuthState and open the
 * authorise page. The deep link later reaches complete_sign_in, which finds that attempt by its
 * state, trades the code for tokens and saves them. session then reads the stored tokens and
 * refreshes the account. The AuthState passed to the start and to the completion must therefore be
 * the same one.
 */
#include "cloud/sign_in.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "cloud/account.h"
#include "cloud/api_call.h"
#include "cloud/endpoints.h"
#include "cloud/health.h"
#include "cloud/tokens.h"
#include "core/build_settings.h"
#include "core/text.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "core/json_reader.h"

namespace kelm::cloud {

namespace {

namespace asio = boost::asio;

// Answers 0 to 15, or -1 for anything that is not a hexadecimal digit; percent_decode relies on
// the negative value to leave a malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; "+" stays; a result that is not UTF-8 becomes empty.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%", so a cut-off escape at the end, such as "%4", is copied
    // as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/". The index then skips the two
        // digits, and the loop's own step passes the "%".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Checked on the whole result, since one character may be spread over several escapes: "%C3%A9"
  // is valid only once both bytes are joined.
  return valid_utf8(out) ? out : std::string();
}

std::string mismatch_sentence(const Mismatch& m) {
  return "Kelm is misconfigured: sign-in is backed by database " + m.identity_db + " but the API is backed by " +
         m.api_db + ". Signing in would produce a session the API refuses. This is a deployment fault, not your account.";
}

Result<void> open_in_browser(const OpenUrl& open, const std::string& url) {
  auto opened = open(url);
  if (!opened) return fail("could not open your browser: " + opened.error());
  return ok();
}

// Cuts at each single blank, so "openid email" gives two entries; two blanks in a row in
// kWantedScopes would give an empty one.
std::vector<std::string> wanted_scopes() {
  std::vector<std::string> list;
  std::string_view rest = kWantedScopes;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    list.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return list;
}

SessionStatus status(bool signed_in, const std::optional<Account>& account, bool offline,
                     bool local) {
  return {signed_in, account, offline, wanted_scopes(), local};
}

// Built outside the coroutine: g++ 12 mishandles string literals inside a co_await expression.
Form code_form(const std::string& code, const std::string& verifier) {
  // The redirect address must equal the one sent by authorize_url, and the verifier must be the
  // one whose challenge was sent there, or an OAuth server refuses the code.
  return {{"grant_type", "authorization_code"},
          {"code", code},
          {"redirect_uri", redirect_uri()},
          {"client_id", std::string(kClientId)},
          {"code_verifier", verifier}};
}

// The exchange of one callback URL; the sentence of the first failure.
asio::awaitable<Result<void>> complete_one(AuthState& auth, const std::string& url) {
  KELM_CO_TRY(OAuthCallback callback, parse_oauth_callback(url));
  // Comes before any network traffic: a callback whose state matches no pending sign-in ends here
  // and its code is never sent.
  KELM_CO_TRY(PendingSignIn pending, take_pending_sign_in(auth, callback.state));
  auto tokens = co_await post_token_request(code_form(callback.code, pending.code_verifier));
  if (!tokens) co_return fail(tokens.error().message);
  // Saving is the last step, so a failure to store the tokens counts as a failed sign-in even
  // though the server has issued them.
  co_return runtime::run_blocking([&] { return save_tokens(*tokens); });
}

}  // namespace

std::string redirect_uri() { return std::string(build::kAppId) + "://oauth/callback"; }

// The URL ends in a complete pair, which lets create_account append "&prompt=create" directly.
std::string authorize_url(std::string_view code_challenge, std::string_view state) {
  std::string url = env_base_urls().identity + "/api/auth/oauth2/authorize?";
  url += query_pair("client_id", kClientId);
  url += '&' + query_pair("response_type", "code");
  url += '&' + query_pair("redirect_uri", redirect_uri());
  url += '&' + query_pair("scope", kWantedScopes);
  url += '&' + query_pair("state", state);
  url += '&' + query_pair("code_challenge", code_challenge);
  url += '&' + query_pair("code_challenge_method", "S256");
  return url;
}

// Reads the four known keys from the query and ignores all others. Keys are compared undecoded,
// only values are decoded, and when a key is repeated the last one wins.
Result<OAuthCallback> parse_oauth_callback(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return fail("the callback carried no query string");
  std::optional<std::string> code, state, error, description;
  std::string_view rest = url.substr(question + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // A piece without "=" is skipped, which also covers the empty pieces of "a=1&&b=2".
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::string value = percent_decode(piece.substr(eq + 1));
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
      else if (key == "error") error = std::move(value);
      else if (key == "error_description") description = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // An error from the server takes precedence over a code and state in the same callback. With a
  // description the sentence reads like "access_denied: the text".
  if (error) return fail(description ? *error + ": " + *description : *error);
  // Tests presence, not content: "code=" counts as given, with an empty value.
  if (!code || !state) return fail("the callback was missing its code or state");
  return OAuthCallback{std::move(*code), std::move(*state)};
}

// Every failure, from transport to an unexpected document, answers false, which sends
// create_account to the web page instead.
asio::awaitable<bool> oidc_supports_create() {
  net::HttpRequest request =
      cloud_request("GET", env_base_urls().identity + "/api/auth/.well-known/openid-configuration");
  // Shorter than the usual limit, because create_account waits for this answer before it opens
  // anything.
  request.total_timeout = std::chrono::seconds(4);
  auto reply = co_await netlog::send_logged(std::move(request));
  if (!reply) co_return false;
  const auto parsed = read_json_document(reply->body);
  if (!parsed) co_return false;
  try {
    const nlohmann::json& document = *parsed;
    // find() below is meant for objects, so other JSON values are turned away first.
    if (!document.is_object()) co_return false;
    const auto it = document.find("prompt_values_supported");
    if (it == document.end() || !it->is_array()) co_return false;
    for (const auto& value : *it) {
      // The type test comes first because get<std::string>() throws on a value that is not a
      // string.
      if (value.is_string() && value.get<std::string>() == "create") co_return true;
    }
  } catch (const nlohmann::json::exception&) {
  }
  co_return false;
}

asio::awaitable<Result<void>> open_signup_page(OpenUrl open) {
  if (local_only()) co_return fail(std::string(kLocalOnlySignIn));
  co_return open_in_browser(open, env_base_urls().web_app + "/signup");
}

asio::awaitable<Result<void>> sign_in(AuthState& auth, OpenUrl open) {
  if (local_only()) co_return fail(std::string(kLocalOnlySignIn));
  const BackendCheck check = co_await check_backends();
  // Only a proven mismatch stops the sign-in. An Inconclusive check, for instance with a server
  // that did not name its database, lets it go on.
  if (const auto* mismatch = std::get_if<Mismatch>(&check)) co_return fail(mismatch_sentence(*mismatch));
  // Begun after the check, so a refused sign-in leaves no pending attempt behind.
  KELM_CO_TRY(SignInStart start, begin_sign_in(auth));
  co_return open_in_browser(open, authorize_url(start.code_challenge, start.state));
}

// Prefers the identity server's own sign-up, which comes back through the deep link as a sign-in.
// Otherwise it opens the web app's page, and no pending attempt is registered.
asio::awaitable<Result<std::string>> create_account(AuthState& auth, OpenUrl open) {
  using namespace asio::experimental::awaitable_operators;
  if (local_only()) co_return fail(std::string(kLocalOnlySignIn));
  // Both run at the same time, so the wait is that of the slower one rather than the sum.
  auto [check, supports_create] = co_await (check_backends() && oidc_supports_create());
  if (const auto* mismatch = std::get_if<Mismatch>(&check)) co_return fail(mismatch_sentence(*mismatch));
  if (supports_create) {
    KELM_CO_TRY(SignInStart start, begin_sign_in(auth));
    KELM_CO_TRY_VOID(open_in_browser(open, authorize_url(start.code_challenge, start.state) + "&prompt=create"));
    co_return std::string("in_app");
  }
  KELM_CO_TRY_VOID(co_await open_signup_page(std::move(open)));
  co_return std::string("web");
}

asio::awaitable<Result<void>> open_signup(OpenUrl open) { co_return co_await open_signup_page(std::move(open)); }

const JsonOut<SessionStatus>& json_out(const SessionStatus*) {
  static const auto shape = JsonOut<SessionStatus>("SessionStatus")
                                .field("signedIn", &SessionStatus::signed_in)
                                .field("account", &SessionStatus::account)
                                .field("offline", &SessionStatus::offline)
                                .field("wantedScopes", &SessionStatus::wanted_scopes)
                                .field("localOnly", &SessionStatus::local_only);
  return shape;
}

// Decides in order: local-only mode, no readable credential store, no stored tokens, refused
// tokens, unreachable service, signed in. The coroutine keeps auth and hooks as references, so
// both must outlive it.
asio::awaitable<SessionStatus> session(AuthState& auth, std::shared_ptr<store::Index> index,
                                       const LocalAccountHooks& hooks) {
  // Answers null both without an index and when the index cannot give its store; each use below
  // then skips the local data.
  auto open_store = [&]() -> store::Store* {
    if (!index) return nullptr;
    auto store = index->get();
    return store ? &store->get() : nullptr;
  };

  if (local_only()) {
    // Both hooks are needed here, as one finds the account that the other is given.
    if (store::Store* store = open_store(); store && hooks.account_fallback && hooks.ensure_local_account) {
      runtime::run_blocking([&] {
        if (auto account = hooks.account_fallback(*store)) hooks.ensure_local_account(*store, *account);
      });
    }
    // Returns before the credential store is read, so tokens saved earlier are neither used nor
    // removed.
    co_return status(false, std::nullopt, false, true);
  }

  auto stored = co_await keychain_read_timed();
  // A failed read does not prove that there are no tokens, so the user is shown as signed in but
  // offline rather than signed out.
  if (!stored) co_return status(true, std::nullopt, true, false);
  // The read worked and found nothing: signed out, without asking the service.
  if (!*stored) co_return status(false, std::nullopt, false, false);

  auto account = co_await refresh_account(auth);
  if (!account) {
    // Only this kind of error removes the stored tokens. Any other, such as an unreachable
    // service, keeps them and reports offline, so a later call can succeed without a new sign-in.
    if (account.error().kind == CloudError::Kind::NotSignedIn) {
      runtime::run_blocking(
          [] { (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount); });
      co_return status(false, std::nullopt, false, false);
    }
    co_return status(true, std::nullopt, true, false);
  }
  if (store::Store* store = open_store()) {
    runtime::run_blocking([&] {
      // The two hooks run in this order and with the same organisation id; each may be empty on
      // its own.
      if (hooks.rehome_local_account) hooks.rehome_local_account(*store, account->org.id);
      if (hooks.seed_chief_of_staff) hooks.seed_chief_of_staff(*store, account->org.id);
    });
  }
  co_return status(true, *account, false, false);
}

const JsonOut<SignedIn>& json_out(const SignedIn*) {
  static const auto shape = JsonOut<SignedIn>("SignedIn")
                                .field("error", &SignedIn::error, {.omit_absent = true})
                                .field("ok", &SignedIn::ok);
  return shape;
}

// Handles the URLs strictly one after the other, and a failed one does not stop the rest: with a
// stale URL followed by a good one, the page gets an error event and then a success. The list is
// taken by value, so the reference to each URL stays valid while the coroutine is suspended.
asio::awaitable<void> complete_sign_in(AuthState& auth, std::vector<std::string> urls, EmitEvent emit,
                                       std::function<void()> after_success) {
  for (const std::string& url : urls) {
    Result<void> done = co_await complete_one(auth, url);
    SignedIn signed_in;
    signed_in.ok = done.has_value();
    if (!done) signed_in.error = done.error();
    const nlohmann::ordered_json payload = write_json(signed_in);
    // Caught inside the loop, so a failed emit keeps neither after_success nor the remaining URLs
    // from running.
    try {
      emit(kSignedInEvent, payload);
    } catch (const std::exception&) {
      // The page may be gone; the sign-in itself stands.
    }
    // Runs after the event was emitted, and once for each URL that succeeded.
    if (done && after_success) after_success();
  }
}

}  // namespace kelm::cloud
