#pragma once
// The browser sign-in (OAuth 2.0 authorisation code with PKCE S256, public client
// `kelm-desktop`), its completion from the deep link, the sign-up commands and the `session`
// command with which the page learns who is signed in.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/account.h"
#include "cloud/auth_state.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace kelm::store {
class Index;
class Store;
}  // namespace kelm::store

namespace kelm::cloud {

// The 18 permissions asked for, separated by single blanks.
inline constexpr std::string_view kWantedScopes =
    "openid email profile offline_access kelm.me.read kelm.chat kelm.brief.read kelm.email.read "
    "kelm.calendar.read kelm.contacts.read kelm.tasks.read kelm.tasks.write kelm.agents.read "
    "kelm.agents.write kelm.devices.read kelm.devices.write kelm.sync.read kelm.sync.write";

inline constexpr std::string_view kLocalOnlySignIn =
    "This Kelm runs in local-only mode. Unset KELM_LOCAL_ONLY and restart to sign in.";

inline constexpr std::string_view kSignedInEvent = "kelm://signed-in";
// Its payload: {"ok": true}, or {"error": sentence, "ok": false}.
struct SignedIn {
  std::optional<std::string> error;
  bool ok = false;
};
const JsonOut<SignedIn>& json_out(const SignedIn*);

// The application identifier + "://oauth/callback".
std::string redirect_uri();

// The identity base + "/api/auth/oauth2/authorize?" + the seven pairs.
std::string authorize_url(std::string_view code_challenge, std::string_view state);

struct OAuthCallback {
  std::string code;
  std::string state;
};
Result<OAuthCallback> parse_oauth_callback(std::string_view url);

// Opens a URL with the desktop's handler; the error is the system's text.
using OpenUrl = std::function<Result<void>(std::string_view url)>;

// Whether the identity server's discovery document lists the "create" prompt; never fails.
boost::asio::awaitable<bool> oidc_supports_create();

// Opens the web app's "/signup".
boost::asio::awaitable<Result<void>> open_signup_page(OpenUrl open);

// The command bodies. sign_in answers once the browser was asked to open; create_account answers
// "in_app" or "web".
boost::asio::awaitable<Result<void>> sign_in(AuthState& auth, OpenUrl open);
boost::asio::awaitable<Result<std::string>> create_account(AuthState& auth, OpenUrl open);
boost::asio::awaitable<Result<void>> open_signup(OpenUrl open);

// What other subsystems do for `session` with the local index: the account namespace of the
// local data, and making this computer's agents belong to an account. An empty slot is skipped.
// The agents' part (ensure_local_account, rehome_local_account, seed_chief_of_staff) comes from
// above this library, given where the command table is built; account_fallback is the index's own.
struct LocalAccountHooks {
  std::function<std::optional<std::string>(store::Store&)> account_fallback;
  std::function<void(store::Store&, std::string_view account)> ensure_local_account;
  std::function<void(store::Store&, std::string_view org_id)> rehome_local_account;
  std::function<void(store::Store&, std::string_view org_id)> seed_chief_of_staff;
};

// Who is signed in, as the page learns it; every problem is folded into it.
struct SessionStatus {
  bool signed_in = false;
  std::optional<Account> account;  // none unless signed in and the account was read
  bool offline = false;  // signed in, but the service or the credential store is out of reach
  std::vector<std::string> wanted_scopes;  // kWantedScopes, one a permission
  bool local_only = false;
};
const JsonOut<SessionStatus>& json_out(const SessionStatus*);

boost::asio::awaitable<SessionStatus> session(AuthState& auth, std::shared_ptr<store::Index> index,
                                              const LocalAccountHooks& hooks);

// Finishes the browser sign-in for each deep-link URL in turn: checks the state, exchanges the
// code, stores the tokens and emits "kelm://signed-in" ({"ok": true} or {"error", "ok": false});
// after each success `after_success` runs (the pass that follows a sign-in).
using EmitEvent = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
boost::asio::awaitable<void> complete_sign_in(AuthState& auth, std::vector<std::string> urls, EmitEvent emit,
                                              std::function<void()> after_success);

}  // namespace kelm::cloud
