/*
 * Keeps a list of agents in memory and answers list, create and change requests for it through
 * routes on an AccountService. The list and its mutex sit in one shared State, held by the route
 * handlers and by the returned ServedAgents, so agents() shows what requests have changed. A
 * change is routed by the agent's own id, so a created agent gets its PATCH route during the POST
 * that adds it.
 */
#include "standins/account_agents.h"

#include <mutex>
#include <string>

#include "standins/account_records.h"

namespace kelm::standins {

namespace {

using support::RecordedRequest;
using support::StandinReply;

}  // namespace

struct ServedAgents::State {
  mutable std::mutex mutex;
  std::vector<nlohmann::json> agents;
};

std::vector<nlohmann::json> ServedAgents::agents() const {
  // The copy is made under the lock, so the caller can read it while handlers go on changing the
  // list.
  std::lock_guard guard(state->mutex);
  return state->agents;
}

namespace {

void route_agent(AccountService& service, const std::shared_ptr<ServedAgents::State>& state,
                 const std::string& id) {
  service.route(Face::Api, "PATCH", "/v1/agents/" + encoded_segment(id),
                [&service, state, id](const RecordedRequest& request) {
                  if (!service.authorised(request)) return token_not_valid();
                  // With exceptions off, malformed text parses to a discarded value, which is no
                  // object and so gets the 400 too.
                  auto changes = nlohmann::json::parse(request.body, nullptr, false);
                  if (!changes.is_object())
                    return support::json_reply(400, R"({"error":"not an agent"})");
                  std::lock_guard guard(state->mutex);
                  for (auto& agent : state->agents) {
                    if (agent["id"] != id) continue;
                    for (const auto& [key, value] : changes.items()) {
                      // These three keys are skipped without an error:
                      // {"name":"B","status":"paused"} changes only the name and still answers 200
                      // with the stored agent.
                      if (key != "execution_site" && key != "depth" && key != "status")
                        agent[key] = value;
                    }
                    return support::json_reply(200, agent.dump());
                  }
                  return support::json_reply(404, R"({"error":"no such agent"})");
                });
}

}  // namespace

ServedAgents serve_agents(AccountService& service, std::vector<nlohmann::json> agents) {
  ServedAgents served;
  served.state = std::make_shared<ServedAgents::State>();
  served.state->agents = std::move(agents);
  auto state = served.state;
  service.route(Face::Api, "GET", "/v1/agents", [&service, state](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    std::lock_guard guard(state->mutex);
    return support::json_reply(200, nlohmann::json{{"agents", state->agents}}.dump());
  });
  service.route(Face::Api, "POST", "/v1/agents", [&service, state](const RecordedRequest& request) {
    if (!service.authorised(request)) return token_not_valid();
    auto agent = nlohmann::json::parse(request.body, nullptr, false);
    if (!agent.is_object() || !agent.contains("id") || !agent["id"].is_string()) {
      return support::json_reply(400, R"({"error":"an agent needs an id"})");
    }
    // On a missing key, operator[] inserts null, so an absent field and an explicit null both take
    // the default.
    if (agent["execution_site"].is_null()) agent["execution_site"] = "desktop";
    if (agent["status"].is_null()) agent["status"] = "active";
    {
      std::lock_guard guard(state->mutex);
      state->agents.push_back(agent);
    }
    route_agent(service, state, agent["id"].get<std::string>());
    return support::json_reply(201, agent.dump());
  });
  // A starting agent without a string id is still listed, but gets no PATCH route.
  for (const auto& agent : served.state->agents) {
    if (agent.contains("id") && agent["id"].is_string()) route_agent(service, state, agent["id"].get<std::string>());
  }
  return served;
}

}  // namespace kelm::standins
