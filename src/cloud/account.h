#pragma once
// The signed-in account as "/v1/me" describes it (user, organisation, the session's scopes, the
// client it was issued to), its read with one forced renewal when the service stops accepting the
// token, and the owner refresh that copies it into `account.id` and `owner.emails`.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/json_reader.h"

namespace kelm::store {
class Store;
}

namespace kelm::cloud {

struct Person {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::vector<std::string> emails;  // absent: empty; null is unreadable
};

struct Org {
  std::string id;
  std::optional<std::string> name;
};

struct Account {
  Person user;
  Org org;
  std::vector<std::string> scopes;
  std::string client_id;
};

// Read from the service and written for the page under the service's keys: user, org, scopes,
// client_id; Person id, email, name, emails; Org id, name.
const JsonFields<Person>& json_fields(const Person*);
const JsonFields<Org>& json_fields(const Org*);
const JsonFields<Account>& json_fields(const Account*);

// GET "/v1/me" with this token.
boost::asio::awaitable<CloudResult<Account>> read_account_reply(std::string token);

// The account, renewing once (under auth.refresh_lock, whatever the expiry says) after a 401.
boost::asio::awaitable<CloudResult<Account>> refresh_account(AuthState& auth);

// refresh_account, then `account.id` = the organisation's id and `owner.emails` = the user's
// addresses joined with "," (the primary address when there are none). Failed saves are ignored.
boost::asio::awaitable<CloudResult<Account>> refresh_owner_set(AuthState& auth, store::Store& store);

// The value `owner.emails` takes for this account.
std::string owner_emails_value(const Account& account);

}  // namespace kelm::cloud
