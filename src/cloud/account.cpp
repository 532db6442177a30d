/*
 * Reads the signed-in account from the service, renews the session once if the service refuses its
 * token, and saves the owner settings. refresh_owner_set calls refresh_account, which takes a
 * token from session_token and passes it to read_account_reply. Only a NotSignedIn answer to that
 * read leads to a renewal. The settings are saved after a successful read, so a failed one leaves
 * the old values in place.
 */
#include "cloud/account.h"

#include <nlohmann/json.hpp>

#include "cloud/api_call.h"
#include "cloud/tokens.h"
#include "core/json_writer.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::cloud {

namespace asio = boost::asio;

// The unnamed pointer only selects the overload for its type. The table is built on the first call
// and shared by later ones.
const JsonFields<Person>& json_fields(const Person*) {
  static const auto fields = JsonFields<Person>("AccountUser", "struct Person")
                                 .field("id", &Person::id)
                                 .field("email", &Person::email)
                                 .field("name", &Person::name)
                                 .field("emails", &Person::emails, {.defaulted = true});
  return fields;
}

const JsonFields<Org>& json_fields(const Org*) {
  static const auto fields =
      JsonFields<Org>("AccountOrg", "struct Org").field("id", &Org::id).field("name", &Org::name);
  return fields;
}

const JsonFields<Account>& json_fields(const Account*) {
  static const auto fields = JsonFields<Account>("Account")
                                 .field("user", &Account::user)
                                 .field("org", &Account::org)
                                 .field("scopes", &Account::scopes)
                                 .field("client_id", &Account::client_id);
  return fields;
}

asio::awaitable<CloudResult<Account>> read_account_reply(std::string token) {
  ApiRequest request;
  request.path = "/v1/me";
  auto reply = co_await api_call_with_token(std::move(request), std::move(token));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto account = read_json_text<Account>(reply->body);
  if (!account) co_return std::unexpected(unreadable_reply("account reply", account.error()));
  co_return std::move(*account);
}

asio::awaitable<CloudResult<Account>> refresh_account(AuthState& auth) {
  auto token = co_await session_token(auth);
  if (!token) co_return std::unexpected(to_cloud_error(token.error()));
  auto first = co_await read_account_reply(std::move(*token));
  if (first || first.error().kind != CloudError::Kind::NotSignedIn) co_return first;

  // The service no longer takes a token that has not expired here: renew once, whatever its expiry.
  SessionResult<std::string> renewed;
  {
    // Held across both the load and the renewal, so the tokens being renewed are the ones stored
    // at that moment. The block releases it before the account is read again.
    AsyncLock held = co_await auth.refresh_lock.lock();
    auto stored = co_await load_session_tokens();
    if (!stored) {
      renewed = std::unexpected(std::move(stored.error()));
    } else {
      renewed = co_await refresh_session(std::move(*stored));
    }
  }
  if (!renewed) co_return std::unexpected(to_cloud_error(renewed.error()));
  // This answer is final: a second refusal goes back to the caller as NotSignedIn and does not
  // start another renewal.
  co_return co_await read_account_reply(std::move(*renewed));
}

// The primary address is used only when the list is empty and is not added to a filled one.
// Addresses are joined as received, without trimming or removing duplicates.
std::string owner_emails_value(const Account& account) {
  if (account.user.emails.empty()) return account.user.email;
  std::string joined;
  for (const auto& address : account.user.emails) {
    if (!joined.empty()) joined += ',';
    joined += address;
  }
  return joined;
}

asio::awaitable<CloudResult<Account>> refresh_owner_set(AuthState& auth, store::Store& store) {
  auto account = co_await refresh_account(auth);
  if (!account) co_return account;
  // The lambda borrows `store` and `account`, so its work has to be finished before the account is
  // returned. The saves are independent: if one fails, the other is still tried.
  runtime::run_blocking([&] {
    (void)store::save_setting(store, store::kAccountId, account->org.id);
    (void)store::save_setting(store, store::kOwnerEmails, owner_emails_value(*account));
  });
  co_return account;
}

}  // namespace kelm::cloud
