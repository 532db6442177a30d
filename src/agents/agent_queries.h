#pragma once
// Agents and their task chains as the store holds them: the agent record with its capability tier
// and model route, the chain's own state, and their single-row reads. Each read runs inside the
// calling operation's hold of the store lock (the guard it passes) and answers its read error text
// unchanged; lookups answer none. Readers read by column position in the order of their SELECT
// lists; an enumeration text outside its known values fails the row with a conversion error naming
// the column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model/records.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::agents {

// An agent's capability tier, stored as its text.
enum class Tier : std::uint8_t { kCorpus, kReach, kPipeline };
std::string_view to_string(Tier tier);
// "corpus", "reach" or "pipeline"; else "unknown capability tier `text`".
Result<Tier> parse_tier(std::string_view text);

// An agent's model route is the router's own, stored as its text.
using model::Route;
// 'default' is no route of its own (the global route applies): none. Any other text must be a
// route text, else "unknown model route `text`".
Result<std::optional<Route>> route_from_column(std::string_view text);

// One agent definition.
struct Agent {
  std::string id;
  std::string account;
  std::string name;
  std::string role;
  std::string remit;
  std::string prompt;
  Tier tier = Tier::kCorpus;
  std::optional<Route> route;  // none: the global route applies
  std::optional<std::string> model;
  bool can_create_agents = false;
  std::optional<std::string> parent_id;
  std::int64_t depth = 0;
  std::string created_by;
  std::optional<std::string> approved_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> remote_id;
};

// Reads the eighteen agent columns id, account, name, role, remit, prompt, tier, route, model,
// can_create_agents, parent_id, depth, created_by, approved_at, created_at, updated_at,
// archived_at, remote_id. The tier is checked before the route.
Result<Agent> agent_from_row(const store::Row& row);

// --- Agents and task chains -------------------------------------------------------------------

// The oldest live agent of the account with that role.
Result<std::optional<Agent>> agent_by_role(store::StoreLock& lock, std::string_view account,
                                           std::string_view role);
// Archived agents are found too.
Result<std::optional<Agent>> agent_by_id(store::StoreLock& lock, std::string_view id);
// The account of the oldest live chief of staff.
Result<std::optional<std::string>> cos_account(store::StoreLock& lock);

// What a run chain knows about itself.
struct ChainState {
  std::string task_id;
  std::uint32_t no_progress_runs = 0;
  std::uint32_t auto_attempts = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> next_allowed_at;
  std::optional<std::string> leased_until;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
};
// None when the task has no chain row. The task id is the one asked for.
Result<std::optional<ChainState>> query_chain_counters(store::StoreLock& lock,
                                                       std::string_view task_id);

struct ChainContext {
  std::string task_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> deadline;
  std::optional<std::string> baton;  // JSON Baton
};
// The stored context columns as they are (agent and model may be null); none without a row.
Result<std::optional<ChainContext>> query_chain_context(store::StoreLock& lock,
                                                        std::string_view task_id);

}  // namespace kelm::agents
