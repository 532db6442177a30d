/*
 * Reads single rows of the agents and task_chain tables into typed records. Each lookup hands a
 * SELECT constant and a row reader to read_optional_row under the caller's StoreLock. The readers
 * take values by position, so a column list and its reader have to change together; agent_from_row
 * serves both agent SELECTs, which therefore share one column order. Tier and route texts pass
 * through their own parsers, and a text those refuse fails the whole row with the column's index
 * in the error.
 */
#include "agents/agent_queries.h"

#include "core/bounds.h"

namespace kelm::agents {

using store::read_optional_row;
using store::Row;
using store::StoreLock;
using store::text_column;

std::string_view to_string(Tier tier) {
  switch (tier) {
    case Tier::kCorpus:
      return "corpus";
    case Tier::kReach:
      return "reach";
    case Tier::kPipeline:
      return "pipeline";
  }
  // Reached when the value is none of the three enumerators, for instance after a cast from a raw
  // number. Leaving out a default case lets compilers warn when a new tier is missing from the
  // switch.
  return "corpus";
}

Result<Tier> parse_tier(std::string_view text) {
  // Parsing goes back through to_string, so the spellings are kept in one place. A new tier has to
  // be added to this list as well, or its stored text is refused. The match is exact: "Reach"
  // fails.
  for (Tier tier : {Tier::kCorpus, Tier::kReach, Tier::kPipeline}) {
    if (to_string(tier) == text) return tier;
  }
  return fail("unknown capability tier `" + quoted_value(text) + "`");
}

Result<std::optional<Route>> route_from_column(std::string_view text) {
  // A successful result that holds an empty optional, which callers must tell apart from a
  // failure. The test comes before route_from_name, so "default" is not looked up as a route.
  if (text == "default") return std::optional<Route>();
  if (auto route = model::route_from_name(text)) return std::optional<Route>(*route);
  return fail("unknown model route `" + quoted_value(text) + "`");
}

Result<Agent> agent_from_row(const Row& row) {
  Agent agent;
  KELM_TRY(agent.id, row.text(0));
  KELM_TRY(agent.account, row.text(1));
  KELM_TRY(agent.name, row.text(2));
  KELM_TRY(agent.role, row.text(3));
  KELM_TRY(agent.remit, row.text(4));
  KELM_TRY(agent.prompt, row.text(5));
  KELM_TRY(auto tier_text, row.text(6));
  // parse_tier knows nothing of columns, so its error is wrapped here with index 6: a stored
  // `root` gives "Conversion error from type Text at index: 6, unknown capability tier `root`".
  // The index has to follow the column if the SELECT order changes.
  auto tier = parse_tier(tier_text);
  if (!tier) return fail(row.conversion_error(6, tier.error()));
  agent.tier = *tier;
  KELM_TRY(auto route_text, row.text(7));
  auto route = route_from_column(route_text);
  if (!route) return fail(row.conversion_error(7, route.error()));
  // The parsed value is itself an optional, so a stored "default" succeeds and leaves agent.route
  // empty.
  agent.route = *route;
  KELM_TRY(agent.model, row.optional_text(8));
  KELM_TRY(agent.can_create_agents, row.flag(9));
  KELM_TRY(agent.parent_id, row.optional_text(10));
  KELM_TRY(agent.depth, row.integer(11));
  KELM_TRY(agent.created_by, row.text(12));
  KELM_TRY(agent.approved_at, row.optional_text(13));
  KELM_TRY(agent.created_at, row.text(14));
  KELM_TRY(agent.updated_at, row.text(15));
  KELM_TRY(agent.archived_at, row.optional_text(16));
  KELM_TRY(agent.remote_id, row.optional_text(17));
  return agent;
}

namespace {

// Ordering by created_at compares text, which gives time order as long as the stored timestamps
// share one format.
constexpr std::string_view kAgentByRole = R"sql(
  SELECT id, account, name, role, remit, prompt, tier, route, model, can_create_agents, parent_id,
         depth, created_by, approved_at, created_at, updated_at, archived_at, remote_id
  FROM agents WHERE account = ?1 AND role = ?2 AND archived_at IS NULL ORDER BY created_at ASC LIMIT 1
)sql";

// Keeps the same column list as kAgentByRole, because both feed agent_from_row.
constexpr std::string_view kAgentById = R"sql(
  SELECT id, account, name, role, remit, prompt, tier, route, model, can_create_agents, parent_id,
         depth, created_by, approved_at, created_at, updated_at, archived_at, remote_id
  FROM agents WHERE id = ?1
)sql";

// There is no account condition: the search runs across all accounts and the oldest live row
// decides which account is answered.
constexpr std::string_view kCosAccount =
    "SELECT account FROM agents WHERE role = ?1 AND archived_at IS NULL ORDER BY created_at ASC "
    "LIMIT 1";

constexpr std::string_view kChainCounters = R"sql(
  SELECT no_progress_runs, auto_attempts, last_run_at, next_allowed_at, leased_until, attempts, last_error
  FROM task_chain WHERE task_id = ?1
)sql";

// baton comes before deadline here, while ChainContext declares them the other way round. Both are
// optional text, so swapping them in the reader would still compile and would silently exchange
// the two values.
constexpr std::string_view kChainContext =
    "SELECT agent_id, model, title, description, baton, deadline FROM task_chain WHERE task_id = "
    "?1";

}  // namespace

Result<std::optional<Agent>> agent_by_role(StoreLock& lock, std::string_view account,
                                           std::string_view role) {
  return read_optional_row(lock, kAgentByRole, {account, role}, agent_from_row);
}

Result<std::optional<Agent>> agent_by_id(StoreLock& lock, std::string_view id) {
  return read_optional_row(lock, kAgentById, {id}, agent_from_row);
}

Result<std::optional<std::string>> cos_account(StoreLock& lock) {
  return read_optional_row(lock, kCosAccount, {"cos"}, text_column());
}

Result<std::optional<ChainState>> query_chain_counters(StoreLock& lock,
                                                       std::string_view task_id) {
  return read_optional_row(lock, kChainCounters, {task_id},
                           [&](const Row& row) -> Result<ChainState> {
                             ChainState state;
                             // The SELECT does not return task_id, so it is copied from the
                             // argument that the row was matched on.
                             state.task_id = std::string(task_id);
                             // The unsigned read refuses negative counters: a stored -1 fails the
                             // row with "Integer -1 out of range at index 0" instead of wrapping
                             // to a huge count.
                             KELM_TRY(state.no_progress_runs, row.uint32(0));
                             KELM_TRY(state.auto_attempts, row.uint32(1));
                             KELM_TRY(state.last_run_at, row.optional_text(2));
                             KELM_TRY(state.next_allowed_at, row.optional_text(3));
                             KELM_TRY(state.leased_until, row.optional_text(4));
                             KELM_TRY(state.attempts, row.uint32(5));
                             KELM_TRY(state.last_error, row.optional_text(6));
                             return state;
                           });
}

Result<std::optional<ChainContext>> query_chain_context(StoreLock& lock,
                                                        std::string_view task_id) {
  return read_optional_row(lock, kChainContext, {task_id},
                           [&](const Row& row) -> Result<ChainContext> {
                             ChainContext context;
                             context.task_id = std::string(task_id);
                             KELM_TRY(context.agent_id, row.optional_text(0));
                             KELM_TRY(context.model, row.optional_text(1));
                             KELM_TRY(context.title, row.optional_text(2));
                             KELM_TRY(context.description, row.optional_text(3));
                             // Indexes 4 and 5 follow the SELECT list, not the member order of
                             // ChainContext.
                             KELM_TRY(context.baton, row.optional_text(4));
                             KELM_TRY(context.deadline, row.optional_text(5));
                             return context;
                           });
}

}  // namespace kelm::agents
