#pragma once
// The agents table as every subsystem reaches it: lookups, the roster of an account, the one
// upsert, approval and archiving, and the scope of an agent's turn. Each operation takes the store
// lock for its own statement and answers the lock's or the database's error text unchanged;
// lookups answer none when no row matches. The JSON forms of Agent and NewAgent are the page's.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_queries.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::agents {

inline constexpr std::string_view kChiefOfStaffRole = "cos";
inline constexpr std::string_view kWorkerRole = "worker";

// An agent's route as the page and the service write it: "default" or a route name.
std::string_view route_text(const std::optional<Route>& route);

// Page records: every key written (absent as null), route as route_text. Read by key or by
// position; route must be a string ("default" or a route name, else "unknown route `x`").
const JsonFields<Agent>& json_fields(const Agent*);
const JsonEnum<Tier>& json_shape(const Tier*);

// A new agent as the page drafts it.
struct NewAgent {
  std::string name;
  std::string remit;
  std::string prompt;
  Tier tier = Tier::kCorpus;
  std::optional<Route> route;
  std::optional<std::string> model;
};
const JsonRecord<NewAgent>& json_shape(const NewAgent*);

// Archived agents are found too.
Result<std::optional<Agent>> agent_by_id(store::Store& store, std::string_view id);
// The oldest live agent of the account with that role (the chief of staff: kChiefOfStaffRole).
Result<std::optional<Agent>> agent_by_role(store::Store& store, std::string_view account,
                                           std::string_view role);
// The live agents of the account, shallowest first, then oldest first. One unreadable row fails
// the whole list.
Result<std::vector<Agent>> agents_of_account(store::Store& store, std::string_view account);
Result<std::vector<Agent>> agents_of_account(store::StoreLock& lock, std::string_view account);
// The account of the oldest live chief of staff over all accounts: the founder's account.
Result<std::optional<std::string>> cos_account(store::Store& store);

// Inserts the agent, or updates the row of its id with the incoming definition (name, role,
// remit, prompt, tier, route, model, flag, updated_at, archived_at, remote_id). Account, parent,
// depth, creator and creation time stay as stored, and a stored approval is never withdrawn.
// A database failure is "cannot store agent NAME: cause".
Result<void> upsert_agent(store::Store& store, const Agent& agent);
Result<void> upsert_agent(store::StoreLock& lock, const Agent& agent);

// Stamps the approval once: a second call changes nothing; an id without a row is refused with
// "no agent `ID`".
Result<void> approve_agent_row(store::Store& store, std::string_view id, std::string_view now);
// Sets archived_at and updated_at, also on an archived agent; an id without a row is no error.
Result<void> archive_agent_row(store::Store& store, std::string_view id, std::string_view now);

// One message of a conversation: as the page hands it to a turn (never stored), as the turn scope
// reads it, and as a turn's prompt is made of it.
struct ChatMessage {
  std::string role;
  std::string content;
};
const JsonRecord<ChatMessage>& json_shape(const ChatMessage*);

// What one turn of an agent may reach and whom it works for.
struct TurnScope {
  std::string account;  // may be empty: no founder is known
  Tier tier = Tier::kPipeline;
  std::vector<std::string> user_turns;
};

// The contents of the messages whose role is exactly "user", in order.
std::vector<std::string> collect_user_turns(std::span<const ChatMessage> messages);
// The agent's tier (pipeline without an agent); the agent's account, or when it has none the
// founder's account from the store (a failed read counts as none). Never fails.
TurnScope turn_scope(const Agent* agent, store::Store* store, std::span<const ChatMessage> messages);

}  // namespace kelm::agents
