#pragma once
// The health probe of the identity server and the API, and the check that both run on the same
// database: a session issued on one database is refused by an API on another.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

// The reply of "/healthz".
struct Health {
  std::string service;
  std::optional<std::string> db;  // absent or null: the service did not say
};
const JsonRecord<Health>& json_shape(const Health*);

// GET base + "/healthz", any status; the reply's body read as Health.
boost::asio::awaitable<Result<Health>> cloud_health(std::string base);

struct Consistent {
  std::string db;
};
struct Mismatch {
  std::string identity_db;
  std::string api_db;
};
struct Inconclusive {
  std::optional<std::string> reason;
};
using BackendCheck = std::variant<Consistent, Mismatch, Inconclusive>;

inline constexpr std::string_view kLocalOnlyNotContacted = "local-only mode: Kelm's hosts are not contacted";

// Probes the identity server, then the API; never fails. Sends nothing in local-only mode.
boost::asio::awaitable<BackendCheck> check_backends();

}  // namespace kelm::cloud
