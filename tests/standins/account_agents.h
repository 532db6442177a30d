#pragma once
// The account API's agent definitions for the account service stand-in: "/v1/agents" (the whole
// list in one reply, and create) and "/v1/agents/ID" (change). Agents are JSON objects the test
// chooses, with an "execution_site" of "desktop" or another side; a created agent without one
// runs on the desktop. Every route answers 401 without a live access token; the service's
// request log shows exactly what was sent.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"

namespace kelm::standins {

class ServedAgents {
 public:
  // The service's list as it stands now.
  std::vector<nlohmann::json> agents() const;

  struct State;
  std::shared_ptr<State> state;
};

// Installs the routes over the given list; they keep serving until the service is destroyed.
ServedAgents serve_agents(AccountService& service, std::vector<nlohmann::json> agents);

}  // namespace kelm::standins
