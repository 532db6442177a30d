#pragma once
// One account's agents brought together with the agent list the account service keeps: local
// agents the service lacks are created there under their own ids, changed definitions are sent,
// and service agents meant for this desktop side that are missing here are stored. Approval to
// run is this computer's alone: a pulled agent arrives unapproved, and the upsert keeps whatever
// approval a known agent already has. Nothing is kept between runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agents_table.h"
#include "cloud/auth_state.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::agents {

// An agent as the account service holds it, in its snake_case keys. Written with all thirteen
// keys (absent as null); read with id and name required, everything else absent or null.
struct RemoteAgent {
  std::string id;
  std::string name;
  std::optional<std::string> remit;
  std::optional<std::string> system_prompt;
  std::optional<std::string> capability_tier;
  std::optional<std::string> model_profile;  // "default" or a route name
  std::optional<std::string> model;
  std::optional<std::string> reports_to;
  std::optional<std::int64_t> depth;
  std::optional<bool> can_create_agents;
  std::optional<bool> archived;
  std::optional<std::string> execution_site;  // only "desktop" may be pulled here
  std::optional<std::string> status;
};
const JsonFields<RemoteAgent>& json_fields(const RemoteAgent*);

// The service's whole list in one reply.
struct AgentsPage {
  std::vector<RemoteAgent> agents;
};
const JsonRecord<AgentsPage>& json_shape(const AgentsPage*);

struct AgentSyncResult {
  std::uint64_t pushed = 0;
  std::uint64_t updated = 0;
  std::uint64_t pulled = 0;
  std::uint64_t already_there = 0;
  std::uint64_t not_ours = 0;
  std::vector<std::string> trouble;  // "NAME: why", in the order they happened
};
const JsonOut<AgentSyncResult>& json_out(const AgentSyncResult*);

// The body sent for a local agent: depth, execution_site and status always null.
RemoteAgent remote_agent_body(const Agent& agent);
// Whether the listed copy differs from the body in name, remit, prompt, tier, route, model,
// parent, flag or archive state (texts byte for byte; null differs from any value).
bool agent_differs(const RemoteAgent& listed, const RemoteAgent& body);
// A service agent as a local worker of the account made by the founder, not approved, created and
// updated at `now`, may not create agents, remote_id = id. A missing tier is corpus and a missing
// route "default"; an unknown one is refused with the reader's sentence (tier first).
Result<Agent> agent_from_remote(const RemoteAgent& remote, std::string_view account,
                                std::string_view now);

// One run for the account (see the file comment). Fails with a plain sentence when the list
// cannot be had or the store fails; a failed create, change or conversion of one agent is a
// trouble line and the run goes on. Calls go out one after another; the store lock is never
// held across one.
boost::asio::awaitable<Result<AgentSyncResult>> agents_sync(cloud::AuthState& auth,
                                                            store::Store& store,
                                                            std::string account,
                                                            const Clock& clock = process_clock());

}  // namespace kelm::agents
