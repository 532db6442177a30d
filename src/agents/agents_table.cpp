/*
 * Moves agents between the store's agents table, their JSON form and the scope of a chat turn.
 * Reads map rows to Agent, and saving goes through one upsert that decides which columns a later
 * save may change. Approving and archiving are narrow updates of their own. Functions that take a
 * Store lock it and then do their work or pass it to the overload that takes a StoreLock, so a
 * caller with several steps can keep them under one lock.
 */
#include "agents/agents_table.h"

#include "core/bounds.h"
#include "index/rows_query.h"
#include "model/records.h"
#include "store/queries.h"

namespace kelm::agents {

namespace {

// The route of a page record: a string, "default" or a route name.
struct RouteText {
  // Empty stands for "default".
  std::optional<Route> route;
};

}  // namespace

}  // namespace kelm::agents

namespace kelm::json_detail {

template <>
struct Reader<agents::RouteText> {
  // Reads a string first, so null or a number fails before any route is looked up. An unknown name
  // is passed on as the error of the whole record.
  static Result<void> read(Cursor& in, agents::RouteText& out) {
    std::string text;
    KELM_TRY_VOID(read_string(in, text));
    KELM_TRY(out.route, model::agent_route_from_text(text));
    return ok();
  }
};

template <>
struct TsOf<agents::RouteText> {
  // RouteText exists only on the C++ side; in the TypeScript types the field is a plain string.
  static std::string name(TsTypes&) { return "string"; }
};

}  // namespace kelm::json_detail

namespace kelm::agents {

using store::Store;
using store::StoreLock;

// The counterpart of reading a RouteText. The upsert stores this same text, so an empty route is
// "default" in the table and never NULL.
std::string_view route_text(const std::optional<Route>& route) {
  return route ? model::to_string(*route) : std::string_view("default");
}

// The unnamed pointer only selects the overload by type and is not read. The shape is built once,
// on first use, and shared after that.
const JsonEnum<Tier>& json_shape(const Tier*) {
  static const JsonEnum<Tier> shape("enum Tier", {"corpus", "reach", "pipeline"});
  return shape;
}

// The route is written as its text and read back through RouteText, which refuses an unknown one.
const JsonFields<Agent>& json_fields(const Agent*) {
  static const auto fields =
      JsonFields<Agent>("Agent")
          .field("id", &Agent::id)
          .field("account", &Agent::account)
          .field("name", &Agent::name)
          .field("role", &Agent::role)
          .field("remit", &Agent::remit)
          .field("prompt", &Agent::prompt)
          .field("tier", &Agent::tier)
          .converted<std::string, RouteText>(
              "route", [](const Agent& a) { return std::string(route_text(a.route)); },
              [](Agent& a, RouteText r) { a.route = r.route; })
          .field("model", &Agent::model)
          .field("canCreateAgents", &Agent::can_create_agents)
          .field("parentId", &Agent::parent_id)
          .field("depth", &Agent::depth)
          .field("createdBy", &Agent::created_by)
          .field("approvedAt", &Agent::approved_at)
          .field("createdAt", &Agent::created_at)
          .field("updatedAt", &Agent::updated_at)
          .field("archivedAt", &Agent::archived_at)
          .field("remoteId", &Agent::remote_id);
  return fields;
}

// The route has a setter and no getter, since a draft is only read. The struct's name given here
// appears in the error texts callers see.
const JsonRecord<NewAgent>& json_shape(const NewAgent*) {
  static const auto shape =
      JsonRecord<NewAgent>("struct NewAgent")
          .field("name", &NewAgent::name)
          .field("remit", &NewAgent::remit)
          .field("prompt", &NewAgent::prompt)
          .field("tier", &NewAgent::tier)
          .setter<RouteText>("route", [](NewAgent& a, RouteText r) { a.route = r.route; })
          .field("model", &NewAgent::model);
  return shape;
}

const JsonRecord<ChatMessage>& json_shape(const ChatMessage*) {
  static const auto shape = JsonRecord<ChatMessage>("struct ChatMessage")
                                .field("role", &ChatMessage::role)
                                .field("content", &ChatMessage::content);
  return shape;
}

// Locks for this one read. Code that already holds the lock calls the other overload.
Result<std::optional<Agent>> agent_by_id(Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return agent_by_id(lock, id);
}

Result<std::optional<Agent>> agent_by_role(Store& store, std::string_view account,
                                           std::string_view role) {
  KELM_TRY(auto lock, store::lock_store(store));
  return agent_by_role(lock, account, role);
}

namespace {

// Archived agents are left out, unapproved ones are not. Parents with a smaller depth come first,
// and within a depth the older agent. The columns are in the same order as in the upsert; change
// them together with agent_from_row.
constexpr std::string_view kAgentsOfAccount = R"sql(
  SELECT id, account, name, role, remit, prompt, tier, route, model, can_create_agents, parent_id,
         depth, created_by, approved_at, created_at, updated_at, archived_at, remote_id
  FROM agents WHERE account = ?1 AND archived_at IS NULL ORDER BY depth ASC, created_at ASC
)sql";

}  // namespace

Result<std::vector<Agent>> agents_of_account(StoreLock& lock, std::string_view account) {
  return index::read_rows(lock, kAgentsOfAccount, {account}, agent_from_row);
}

Result<std::vector<Agent>> agents_of_account(Store& store, std::string_view account) {
  KELM_TRY(auto lock, store::lock_store(store));
  return agents_of_account(lock, account);
}

Result<std::optional<std::string>> cos_account(Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return cos_account(lock);
}

namespace {

// A new id is inserted whole. For a known id the account, parent, depth, creator and creation time
// stay as stored, and the rest is replaced. The approval is the exception: COALESCE takes the
// stored time first, so a stored 2026-03-01 survives an incoming null or a later date, while a
// stored null takes whatever comes in. That is why a pull, which brings no approval, cannot remove
// or grant one.
constexpr std::string_view kUpsertAgent = R"sql(
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, model, can_create_agents,
                      parent_id, depth, created_by, approved_at, created_at, updated_at, archived_at,
                      remote_id)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)
  ON CONFLICT(id) DO UPDATE SET
    name = excluded.name, role = excluded.role, remit = excluded.remit, prompt = excluded.prompt,
    tier = excluded.tier, route = excluded.route, model = excluded.model,
    can_create_agents = excluded.can_create_agents, updated_at = excluded.updated_at,
    archived_at = excluded.archived_at, remote_id = excluded.remote_id,
    approved_at = COALESCE(agents.approved_at, excluded.approved_at)
)sql";

}  // namespace

// The 18 values are bound by position and must keep the order of the column list above.
Result<void> upsert_agent(StoreLock& lock, const Agent& agent) {
  auto written = index::run_statement(
      lock, kUpsertAgent,
      {agent.id, agent.account, agent.name, agent.role, agent.remit, agent.prompt,
       to_string(agent.tier), route_text(agent.route), agent.model, agent.can_create_agents,
       agent.parent_id, agent.depth, agent.created_by, agent.approved_at, agent.created_at,
       agent.updated_at, agent.archived_at, agent.remote_id});
  if (!written) return fail("cannot store agent " + agent.name + ": " + written.error());
  return ok();
}

Result<void> upsert_agent(Store& store, const Agent& agent) {
  KELM_TRY(auto lock, store::lock_store(store));
  return upsert_agent(lock, agent);
}

namespace {

// The test for NULL keeps the first approval: approving again changes neither that time nor
// updated_at.
constexpr std::string_view kApproveAgent =
    "UPDATE agents SET approved_at = ?2, updated_at = ?2 WHERE id = ?1 AND approved_at IS NULL";

constexpr std::string_view kAgentExists = "SELECT 1 FROM agents WHERE id = ?1";

// Has no such condition, so archiving again records the newer time.
constexpr std::string_view kArchiveAgent =
    "UPDATE agents SET archived_at = ?2, updated_at = ?2 WHERE id = ?1";

// Does not look at the number of changed rows, so an id that matches nothing is a success.
Result<void> update_agent_row(Store& store, std::string_view sql, std::string_view id,
                              std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(index::run_statement(lock, sql, {id, now}));
  return ok();
}

}  // namespace

// Tries the update first and asks whether the agent exists only when no row changed. Both
// statements run under one lock, so the answer fits the state the update saw.
Result<void> approve_agent_row(Store& store, std::string_view id, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto changed, index::run_statement(lock, kApproveAgent, {id, now}));
  if (changed > 0) return ok();
  // Approved before, or nothing by that name: only the second is refused.
  KELM_TRY(auto known, store::read_optional_row(lock, kAgentExists, {id}, store::presence()));
  if (!known) return fail("no agent `" + quoted_value(id) + "`");
  return ok();
}

Result<void> archive_agent_row(Store& store, std::string_view id, std::string_view now) {
  return update_agent_row(store, kArchiveAgent, id, now);
}

// Copies the text of the messages whose role is exactly "user", in order. The result does not
// depend on the messages staying alive.
std::vector<std::string> collect_user_turns(std::span<const ChatMessage> messages) {
  std::vector<std::string> turns;
  for (const auto& message : messages) {
    if (message.role == "user") turns.push_back(message.content);
  }
  return turns;
}

// Both pointers may be null. Without an agent the tier is pipeline. An agent with an account
// decides the account alone and the store is not read; an agent with an empty one keeps its own
// tier and takes the account from the store.
TurnScope turn_scope(const Agent* agent, Store* store, std::span<const ChatMessage> messages) {
  TurnScope scope;
  scope.tier = agent ? agent->tier : Tier::kPipeline;
  if (agent && !agent->account.empty()) {
    scope.account = agent->account;
  } else if (store) {
    auto account = cos_account(*store);
    // A failed lookup and a missing account end alike: scope.account keeps its initial value, and
    // the turn goes on without an error.
    if (account && *account) scope.account = **account;
  }
  scope.user_turns = collect_user_turns(messages);
  return scope;
}

}  // namespace kelm::agents
