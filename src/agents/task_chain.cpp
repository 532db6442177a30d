/*
 * Keeps one task_chain row per task, holding two independent groups of columns: counters with the
 * lease, and the context for the next run. A chain is found by due_chains, claimed with
 * lease_chain, and freed by release_chain or by saved counters without a lease. Each public
 * function takes the store lock itself and runs its query under it. Times are compared as text, so
 * callers must pass them all in one format whose text order is time order.
 */
#include "agents/task_chain.h"

#include "index/rows_query.h"
#include "store/queries.h"

namespace kelm::agents {

using store::Row;
using store::Store;

const JsonFields<ChainState>& json_fields(const ChainState*) {
  static const auto fields = JsonFields<ChainState>("ChainState")
                                 .field("taskId", &ChainState::task_id)
                                 .field("noProgressRuns", &ChainState::no_progress_runs)
                                 .field("autoAttempts", &ChainState::auto_attempts)
                                 .field("lastRunAt", &ChainState::last_run_at)
                                 .field("nextAllowedAt", &ChainState::next_allowed_at)
                                 .field("leasedUntil", &ChainState::leased_until)
                                 .field("attempts", &ChainState::attempts)
                                 .field("lastError", &ChainState::last_error);
  return fields;
}

const JsonFields<ChainContext>& json_fields(const ChainContext*) {
  static const auto fields = JsonFields<ChainContext>("ChainContext")
                                 .field("taskId", &ChainContext::task_id)
                                 .field("agentId", &ChainContext::agent_id)
                                 .field("model", &ChainContext::model)
                                 .field("title", &ChainContext::title)
                                 .field("description", &ChainContext::description)
                                 .field("deadline", &ChainContext::deadline)
                                 .field("baton", &ChainContext::baton);
  return fields;
}

namespace {

// ?1 is now, ?2 the limit and ?3 the end a lease taken now would have. With now 12:00 and that end
// 12:05, a chain leased until 12:03 is skipped, while one leased until 11:59 or 12:30 is returned.
// A chain without next_allowed_at is never due. The longest waiting come first, so the limit cuts
// off the latest.
constexpr std::string_view kDueChains = R"sql(
  SELECT task_id, no_progress_runs, auto_attempts, last_run_at, next_allowed_at, leased_until,
         attempts, last_error
  FROM task_chain
  WHERE next_allowed_at IS NOT NULL AND next_allowed_at <= ?1
    AND (leased_until IS NULL OR leased_until <= ?1 OR leased_until > ?3)
  ORDER BY next_allowed_at ASC LIMIT ?2
)sql";

// Reads columns by position, so this order must follow the SELECT list of kDueChains.
Result<ChainState> chain_row(const Row& row) {
  ChainState state;
  KELM_TRY(state.task_id, row.text(0));
  KELM_TRY(state.no_progress_runs, row.uint32(1));
  KELM_TRY(state.auto_attempts, row.uint32(2));
  KELM_TRY(state.last_run_at, row.optional_text(3));
  KELM_TRY(state.next_allowed_at, row.optional_text(4));
  KELM_TRY(state.leased_until, row.optional_text(5));
  KELM_TRY(state.attempts, row.uint32(6));
  KELM_TRY(state.last_error, row.optional_text(7));
  return state;
}

}  // namespace

// Only looks and claims nothing: two callers can get the same chain, and lease_chain decides
// between them. Pass as lease_end the same end that will be given to lease_chain, so that both
// judge a lease alike.
Result<std::vector<ChainState>> due_chains(Store& store, std::string_view now,
                                           std::uint32_t limit, std::string_view lease_end) {
  KELM_TRY(auto lock, store::lock_store(store));
  return index::read_rows(lock, kDueChains, {now, limit, lease_end}, chain_row);
}

namespace {

// The conflict's WHERE makes the whole take one statement: a live lease changes nothing. A lease
// that would outlast the one taken now was taken before the clock was set back, and is free.
constexpr std::string_view kLeaseChain = R"sql(
  INSERT INTO task_chain (task_id, leased_until, updated_at) VALUES (?1, ?3, ?2)
  ON CONFLICT(task_id) DO UPDATE SET leased_until = excluded.leased_until, updated_at = ?2
  WHERE task_chain.leased_until IS NULL OR task_chain.leased_until <= ?2
     OR task_chain.leased_until > ?3
)sql";

}  // namespace

// True means the caller now holds the lease, also when the task had no row and one was inserted.
// With now 12:00 and until 12:05, a stored lease until 12:03 meets none of the conditions, no row
// changes and the answer is false. Repeating a successful call with the same times is refused as
// well, as 12:05 is neither past nor later than until.
Result<bool> lease_chain(Store& store, std::string_view task_id, std::string_view now,
                         std::string_view until) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto changed, index::run_statement(lock, kLeaseChain, {task_id, now, until}));
  return changed > 0;
}

namespace {

constexpr std::string_view kReleaseChain =
    "UPDATE task_chain SET leased_until = NULL, updated_at = ?2 WHERE task_id = ?1";

// Removes the whole row, so counters, lease and remembered context go together.
constexpr std::string_view kClearChain = "DELETE FROM task_chain WHERE task_id = ?1";

}  // namespace

// The count of changed rows is not looked at, so releasing a task that has no row succeeds too.
Result<void> release_chain(Store& store, std::string_view task_id, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(index::run_statement(lock, kReleaseChain, {task_id, now}));
  return ok();
}

Result<void> clear_chain(Store& store, std::string_view task_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(index::run_statement(lock, kClearChain, {task_id}));
  return ok();
}

// Reading creates no row: an unknown task gets a default ChainState that carries only its id.
Result<ChainState> chain_counters(Store& store, std::string_view task_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto state, query_chain_counters(lock, task_id));
  if (state) return std::move(*state);
  ChainState fresh;
  fresh.task_id = std::string(task_id);
  return fresh;
}

namespace {

// Leaves the context columns out, so saving counters keeps a remembered context. The lease is
// among the columns replaced, and an empty leased_until in the state ends it.
constexpr std::string_view kSaveChainCounters = R"sql(
  INSERT INTO task_chain (task_id, no_progress_runs, auto_attempts, last_run_at, next_allowed_at,
                          leased_until, attempts, last_error, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
  ON CONFLICT(task_id) DO UPDATE SET
    no_progress_runs = excluded.no_progress_runs, auto_attempts = excluded.auto_attempts,
    last_run_at = excluded.last_run_at, next_allowed_at = excluded.next_allowed_at,
    leased_until = excluded.leased_until, attempts = excluded.attempts,
    last_error = excluded.last_error, updated_at = excluded.updated_at
)sql";

}  // namespace

Result<void> save_chain_counters(Store& store, const ChainState& state, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  // Values are bound by position, ?1 to ?9, and must keep the order of the statement's VALUES.
  KELM_TRY_VOID(index::run_statement(
      lock, kSaveChainCounters,
      {state.task_id, state.no_progress_runs, state.auto_attempts, state.last_run_at,
       state.next_allowed_at, state.leased_until, state.attempts, state.last_error, now}));
  return ok();
}

Result<std::optional<ChainContext>> chain_context_row(Store& store, std::string_view task_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto context, query_chain_context(lock, task_id));
  // A lease or saved counters can create the row before any context is remembered. Such a row has
  // no agent or model, and is answered like a missing one.
  if (!context || !context->agent_id || !context->model) return std::optional<ChainContext>();
  return context;
}

namespace {

// Leaves counters and lease out, so an existing row keeps them; in a new row they take the table's
// defaults.
constexpr std::string_view kSaveChainContext = R"sql(
  INSERT INTO task_chain (task_id, agent_id, model, title, description, deadline, baton, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
  ON CONFLICT(task_id) DO UPDATE SET
    agent_id = excluded.agent_id, model = excluded.model, title = excluded.title,
    description = excluded.description, deadline = excluded.deadline, baton = excluded.baton,
    updated_at = excluded.updated_at
)sql";

}  // namespace

// Replaces the context as a whole: a field that is empty in the new context overwrites the stored
// one and is not merged with it.
Result<void> save_chain_context(Store& store, const ChainContext& context, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(index::run_statement(
      lock, kSaveChainContext,
      {context.task_id, context.agent_id, context.model, context.title, context.description,
       context.deadline, context.baton, now}));
  return ok();
}

}  // namespace kelm::agents
