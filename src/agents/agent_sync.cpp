/*
 * Reconciles an account's local agents with the service's list in two passes. agents_sync fetches
 * the list, then reads the local agents, and works on those two snapshots to the end. The first
 * pass turns each local agent into a request body and sends it if the service has no copy or a
 * differing one; the second converts desktop agents known only to the service and upserts them.
 * Trouble with a single agent's request or conversion is recorded and the run goes on, while a
 * failed listing or store call ends it.
 */
#include "agents/agent_sync.h"

#include <utility>

#include "cloud/api_call.h"
#include "cloud/command_args.h"
#include "core/time.h"
#include "runtime/runtime.h"

namespace kelm::agents {

namespace asio = boost::asio;

// The pointer parameter is unnamed and unused; its type alone picks the overload for RemoteAgent.
// The table is built on the first call and shared afterwards, so the returned reference stays
// valid.
const JsonFields<RemoteAgent>& json_fields(const RemoteAgent*) {
  static const auto fields = JsonFields<RemoteAgent>("RemoteAgent")
                                 .field("id", &RemoteAgent::id)
                                 .field("name", &RemoteAgent::name)
                                 .field("remit", &RemoteAgent::remit)
                                 .field("system_prompt", &RemoteAgent::system_prompt)
                                 .field("capability_tier", &RemoteAgent::capability_tier)
                                 .field("model_profile", &RemoteAgent::model_profile)
                                 .field("model", &RemoteAgent::model)
                                 .field("reports_to", &RemoteAgent::reports_to)
                                 .field("depth", &RemoteAgent::depth)
                                 .field("can_create_agents", &RemoteAgent::can_create_agents)
                                 .field("archived", &RemoteAgent::archived)
                                 .field("execution_site", &RemoteAgent::execution_site)
                                 .field("status", &RemoteAgent::status);
  return fields;
}

const JsonRecord<AgentsPage>& json_shape(const AgentsPage*) {
  static const auto shape =
      JsonRecord<AgentsPage>("struct AgentsPage").field("agents", &AgentsPage::agents);
  return shape;
}

// The keys here are camelCase, unlike the service's snake_case ones, so alreadyThere and notOurs
// do not match their member names.
const JsonOut<AgentSyncResult>& json_out(const AgentSyncResult*) {
  static const auto shape = JsonOut<AgentSyncResult>("AgentSyncResult")
                                .field("pushed", &AgentSyncResult::pushed)
                                .field("updated", &AgentSyncResult::updated)
                                .field("pulled", &AgentSyncResult::pulled)
                                .field("alreadyThere", &AgentSyncResult::already_there)
                                .field("notOurs", &AgentSyncResult::not_ours)
                                .field("trouble", &AgentSyncResult::trouble);
  return shape;
}

// Whatever is filled here should also be compared in agent_differs, or a local change to it would
// not be sent. The archive time is reduced to a flag, so the time itself does not leave this
// computer.
RemoteAgent remote_agent_body(const Agent& agent) {
  RemoteAgent body;
  body.id = agent.id;
  body.name = agent.name;
  body.remit = agent.remit;
  body.system_prompt = agent.prompt;
  body.capability_tier = std::string(to_string(agent.tier));
  body.model_profile = std::string(route_text(agent.route));
  body.model = agent.model;
  body.reports_to = agent.parent_id;
  body.can_create_agents = agent.can_create_agents;
  body.archived = agent.archived_at.has_value();
  return body;
}

// The id is left out because the caller has already matched on it. depth, execution_site and
// status are left out because the body has them null: comparing them would make a listed copy with
// depth 2 look changed on every run. A listed null flag against a body's false does count as a
// difference and leads to a PATCH.
bool agent_differs(const RemoteAgent& listed, const RemoteAgent& body) {
  return listed.name != body.name || listed.remit != body.remit ||
         listed.system_prompt != body.system_prompt ||
         listed.capability_tier != body.capability_tier ||
         listed.model_profile != body.model_profile || listed.model != body.model ||
         listed.reports_to != body.reports_to ||
         listed.can_create_agents != body.can_create_agents || listed.archived != body.archived;
}

Result<Agent> agent_from_remote(const RemoteAgent& remote, std::string_view account,
                                std::string_view now) {
  // Both texts are parsed before the agent is built, so an unknown one returns an error and no
  // half-filled record.
  KELM_TRY(auto tier, parse_tier(remote.capability_tier.value_or("corpus")));
  KELM_TRY(auto route, route_from_column(remote.model_profile.value_or("default")));
  Agent agent;
  agent.id = remote.id;
  agent.account = std::string(account);
  agent.name = remote.name;
  // RemoteAgent carries no role, so a pulled agent gets the worker role whatever it does on the
  // service.
  agent.role = std::string(kWorkerRole);
  agent.remit = remote.remit.value_or("");
  agent.prompt = remote.system_prompt.value_or("");
  agent.tier = tier;
  agent.route = route;
  agent.model = remote.model;
  // Set without looking at remote.can_create_agents: the service's flag does not grant this right
  // here.
  agent.can_create_agents = false;
  agent.parent_id = remote.reports_to;
  agent.depth = remote.depth.value_or(1);
  agent.created_by = "person";
  // Approval is given on this computer only, never taken from the service.
  agent.approved_at = std::nullopt;
  agent.created_at = std::string(now);
  agent.updated_at = std::string(now);
  agent.remote_id = remote.id;
  return agent;
}

namespace {

// A create or a change of one agent; the service's copy in the reply is only checked.
asio::awaitable<Result<void>> send_agent(cloud::AuthState& auth, std::string method,
                                         std::string path, std::vector<int> success,
                                         RemoteAgent body) {
  // The method, path, codes and body are taken by value so that the coroutine's frame owns them
  // across the suspension. auth is a reference and must outlive the call.
  cloud::ApiRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.json = write_json(body).dump();
  request.success = std::move(success);
  auto reply = co_await cloud::account_call(auth, std::move(request));
  if (!reply) co_return fail(cloud::to_error(reply.error()));
  // A reply that cannot be read as an agent, for example one without an id, turns an accepted
  // request into an error. agents_sync then lists it as trouble and counts it as neither pushed
  // nor updated.
  auto copy = read_json_text<RemoteAgent>(reply->body);
  if (!copy) co_return fail(cloud::to_error(cloud::unreadable_reply("agent", copy.error())));
  co_return ok();
}

asio::awaitable<Result<AgentsPage>> list_agents(cloud::AuthState& auth) {
  cloud::ApiRequest request;
  request.path = "/v1/agents";
  auto reply = co_await cloud::account_call(auth, std::move(request));
  if (!reply) co_return fail(cloud::to_error(reply.error()));
  auto page = read_json_text<AgentsPage>(reply->body);
  if (!page) co_return fail(cloud::to_error(cloud::unreadable_reply("agents", page.error())));
  co_return std::move(*page);
}

}  // namespace

// account is held by value in the coroutine's frame, so the lambda passed to run_blocking may
// refer to it while this coroutine waits. auth, store and clock are references and must live until
// the run ends.
asio::awaitable<Result<AgentSyncResult>> agents_sync(cloud::AuthState& auth, store::Store& store,
                                                     std::string account, const Clock& clock) {
  // The list comes first: if it cannot be had, the run ends before the store is read or anything
  // is sent.
  KELM_CO_TRY(auto listed, co_await list_agents(auth));
  KELM_CO_TRY(auto locals,
              runtime::run_blocking([&] { return agents_of_account(store, account); }));

  AgentSyncResult result;
  for (const Agent& local : locals) {
    const RemoteAgent body = remote_agent_body(local);
    // Points into listed.agents, which is not modified during the run, so it stays valid across
    // the co_await below.
    const RemoteAgent* copy = nullptr;
    for (const auto& remote : listed.agents) {
      if (remote.id == local.id) {
        copy = &remote;
        break;
      }
    }
    // Equal copies cost no request. A differing copy is patched at its own path and must answer
    // 200; an agent without a copy is posted to the collection, where 200 and 201 both count.
    if (copy && !agent_differs(*copy, body)) {
      ++result.already_there;
      continue;
    }
    // Named before it is awaited: g++ 12 destroys a temporary inside a co_await expression twice.
    auto call = copy ? send_agent(auth, "PATCH", "/v1/agents/" + cloud::path_segment(local.id),
                                  {200}, body)
                     : send_agent(auth, "POST", "/v1/agents", {200, 201}, body);
    Result<void> sent = co_await std::move(call);
    // One agent's failure becomes a trouble line under its local name, and the loop moves on to
    // the next agent.
    if (!sent) {
      result.trouble.push_back(local.name + ": " + sent.error());
    } else if (copy) {
      ++result.updated;
    } else {
      ++result.pushed;
    }
  }

  // Taken once, so agents pulled in the same run share one created_at and updated_at.
  const std::string now = clock.now_rfc3339();
  // Works on the list fetched at the start. With locals a and b and a listing of b and c, the
  // first pass posts a and compares b, and c alone gets past the local check here.
  for (const auto& remote : listed.agents) {
    bool local = false;
    for (const Agent& agent : locals) local = local || agent.id == remote.id;
    if (local) continue;
    // An absent execution_site also differs from "desktop", so an agent without one is counted as
    // not ours and is not stored.
    if (remote.execution_site != "desktop") {
      ++result.not_ours;
      continue;
    }
    // An unknown tier or route skips this agent with a trouble line, so a value this build does
    // not know does not block the others.
    auto agent = agent_from_remote(remote, account, now);
    if (!agent) {
      result.trouble.push_back(remote.name + ": " + agent.error());
      continue;
    }
    // A store failure ends the whole run, unlike a failed conversion. The counts gathered so far
    // are then not returned, though requests already accepted by the service and agents already
    // stored remain.
    KELM_CO_TRY_VOID(runtime::run_blocking([&] { return upsert_agent(store, *agent); }));
    ++result.pulled;
  }
  co_return result;
}

}  // namespace kelm::agents
