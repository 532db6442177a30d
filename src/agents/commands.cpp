/*
 * Carries out the page's commands over agents, run chains, task runs and task holders. The
 * json_shape functions tell the JSON reader which key fills which member, so a handler receives
 * its argument record already filled. A handler then takes the store from context.index and passes
 * the store work to runtime::run_blocking; agents_sync_command awaits a coroutine instead. Where
 * arguments are checked, that happens before the store is taken, so a bad argument is answered
 * first. commands() ties each handler to the name it is called by.
 */
#include "agents/commands.h"

#include <fmt/format.h>

#include "agents/agent_sync.h"
#include "agents/run_args.h"
#include "core/bounds.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::agents {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;

// The pointer parameter is unnamed and never read: its type alone picks the overload. The shape is
// built on the first call and later calls return the same object, which C++ guarantees is
// initialized once even when threads race to it.
const JsonRecord<AccountArgs>& json_shape(const AccountArgs*) {
  static const auto shape =
      JsonRecord<AccountArgs>("struct AccountArgs").field("account", &AccountArgs::account);
  return shape;
}

// Keys are camelCase and members snake_case, so each pair is spelled out; changing a key string
// changes what the page has to send.
const JsonRecord<AgentsCreateArgs>& json_shape(const AgentsCreateArgs*) {
  static const auto shape = JsonRecord<AgentsCreateArgs>("struct AgentsCreateArgs")
                                .field("account", &AgentsCreateArgs::account)
                                .field("draft", &AgentsCreateArgs::draft)
                                .field("canCreateAgents", &AgentsCreateArgs::can_create_agents);
  return shape;
}

const JsonRecord<AgentsUpdateArgs>& json_shape(const AgentsUpdateArgs*) {
  static const auto shape =
      JsonRecord<AgentsUpdateArgs>("struct AgentsUpdateArgs").field("agent", &AgentsUpdateArgs::agent);
  return shape;
}

const JsonRecord<AgentIdArgs>& json_shape(const AgentIdArgs*) {
  static const auto shape =
      JsonRecord<AgentIdArgs>("struct AgentIdArgs").field("id", &AgentIdArgs::id);
  return shape;
}

// Shared by chain_state, chain_release, chain_clear, chain_context and task_run_discard, so a
// field added here becomes an argument of all five.
const JsonRecord<TaskIdArgs>& json_shape(const TaskIdArgs*) {
  static const auto shape =
      JsonRecord<TaskIdArgs>("struct TaskIdArgs").field("taskId", &TaskIdArgs::task_id);
  return shape;
}

// The counters sit one level down, as in {"state": {"taskId": "t1", ...}}, which is why the check
// in chain_record names the field state.taskId.
const JsonRecord<ChainRecordArgs>& json_shape(const ChainRecordArgs*) {
  static const auto shape =
      JsonRecord<ChainRecordArgs>("struct ChainRecordArgs").field("state", &ChainRecordArgs::state);
  return shape;
}

const JsonRecord<ChainRememberArgs>& json_shape(const ChainRememberArgs*) {
  static const auto shape = JsonRecord<ChainRememberArgs>("struct ChainRememberArgs")
                                .field("context", &ChainRememberArgs::context);
  return shape;
}

const JsonRecord<TaskRunSaveArgs>& json_shape(const TaskRunSaveArgs*) {
  static const auto shape =
      JsonRecord<TaskRunSaveArgs>("struct TaskRunSaveArgs").field("run", &TaskRunSaveArgs::run);
  return shape;
}

const JsonRecord<TaskDelegateArgs>& json_shape(const TaskDelegateArgs*) {
  static const auto shape = JsonRecord<TaskDelegateArgs>("struct TaskDelegateArgs")
                                .field("taskId", &TaskDelegateArgs::task_id)
                                .field("agentId", &TaskDelegateArgs::agent_id);
  return shape;
}

// Builds the whole agent in memory and writes it with a single upsert at the end, so a refusal on
// the way leaves nothing stored.
Result<Agent> create_agent(store::Store& store, const AgentsCreateArgs& args, const Clock& clock) {
  // Read once, so that approved_at, created_at and updated_at of a new agent are exactly equal.
  const std::string now = clock.now_rfc3339();
  Agent agent;
  agent.id = new_uuid();
  agent.name = trim(args.draft.name);
  agent.remit = trim(args.draft.remit);
  // A blank prompt is accepted, unlike a blank name or remit: the stored prompt is then the
  // preamble followed by two newlines.
  agent.prompt = std::string(kWorkPreamble) + "\n\n" + trim(args.draft.prompt);
  // Runs ahead of the two checks below, so a store that fails answers with its own error even when
  // the name is blank too. An account without a chief is no error here and gives an empty
  // optional.
  KELM_TRY(auto chief, agent_by_role(store, args.account, kChiefOfStaffRole));
  // Tested after trimming, so a name of three spaces counts as missing. With both name and remit
  // blank, the name is the one reported.
  if (agent.name.empty()) return fail("an agent needs a name");
  if (agent.remit.empty()) return fail("an agent needs a remit \u2014 what it is for, in one sentence");
  agent.account = args.account;
  // The role is fixed here and not taken from the draft.
  agent.role = std::string(kWorkerRole);
  agent.tier = args.draft.tier;
  agent.route = args.draft.route;
  agent.model = args.draft.model;
  // Leaving the flag out gives no permission; only an explicit true lets the new agent create
  // others.
  agent.can_create_agents = args.can_create_agents.value_or(false);
  // Without a chief parent_id stays unset, while the depth below is 1 in both cases.
  if (chief) agent.parent_id = chief->id;
  agent.depth = 1;
  agent.created_by = "person";
  agent.approved_at = now;
  agent.created_at = now;
  agent.updated_at = now;
  KELM_TRY_VOID(upsert_agent(store, agent));
  return agent;
}

namespace {

// Task ids are the account service's or the page's own, a few dozen characters.
constexpr std::size_t kMostIdChars = 200;
// No run goes on for a month; a rate past a million tokens a second is no measurement.
constexpr std::int64_t kMostRunMs = 30LL * 24 * 60 * 60 * 1000;
constexpr double kMostTokensPerSecond = 1e6;

// Stops at the first failing check. The task id is required, while the duration and the rate are
// checked only when the page sent them. The longest duration is 30 days, 2,592,000,000 ms, which
// does not fit in 32 bits and is therefore worked out as a 64-bit value.
Result<void> check_run(const TaskRun& run) {
  KELM_TRY_VOID(check_filled("run.taskId", run.task_id, kMostIdChars));
  if (run.ms) KELM_TRY_VOID(check_range("run.ms", *run.ms, 0, kMostRunMs));
  if (run.tokens_per_second) {
    KELM_TRY_VOID(check_range("run.tokensPerSecond", *run.tokens_per_second, 0.0, kMostTokensPerSecond));
  }
  return ok();
}

// A task's id is the account service's (a UUID the page chose): one name of printable characters.
// A control character or a path step in it is no task's, and would only be kept to be shown.
Result<void> check_task_id(std::string_view field, std::string_view id) {
  KELM_TRY_VOID(check_filled(field, id, kMostIdChars));
  for (const char c : id) {
    // The cast matters where char is signed: the first UTF-8 byte of "é", 0xC3, would read as -61
    // there, fall below 0x20 and get an ordinary letter refused. As an unsigned value it is 195
    // and passes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(fmt::format("`{}` cannot hold a line break or another control character", field));
    }
  }
  // A slash or backslash is refused anywhere in the id, but dots only when they are the whole of
  // it: "a/b" and ".." fail, "v1.2" passes.
  if (id.find_first_of("/\\") != std::string_view::npos || id == "." || id == "..") {
    return fail(
        fmt::format("`{}` is one name: it cannot hold `/` or `\\`, or be `.` or `..`", field));
  }
  return ok();
}

// The agent id is only bounded in length here; whether it names an agent is settled by the lookup
// in task_delegate.
Result<void> check_delegation(const TaskDelegateArgs& args) {
  KELM_TRY_VOID(check_task_id("taskId", args.task_id));
  if (args.agent_id) KELM_TRY_VOID(check_length("agentId", *args.agent_id, kMostIdChars));
  return ok();
}

// Every body takes the store first: without it, the open error (or that it was never opened) is
// the answer and nothing else happens.

asio::awaitable<Reply<std::vector<Agent>>> agents_list(CommandContext& context, AccountArgs args) {
  // The macro ends the coroutine with the store's error when there is none to use. The lambda may
  // capture by reference because args is a by-value parameter, kept in the coroutine frame until
  // the body ends.
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return agents_of_account(store, args.account); });
}

asio::awaitable<Reply<Agent>> agents_create(CommandContext& context, AgentsCreateArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Passes the context's clock explicitly, since create_agent would otherwise fall back to the
  // process clock.
  co_return runtime::run_blocking([&] { return create_agent(store, args, context.clock); });
}

// The page's whole definition is stored under the upsert's rules and answered as it was sent,
// with its new updatedAt: account, parent and an approval stay as stored.
asio::awaitable<Reply<Agent>> agents_update(CommandContext& context, AgentsUpdateArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Set before the write, so the stored row and the answer carry the same time, whatever updatedAt
  // the page sent.
  args.agent.updated_at = context.clock.now_rfc3339();
  KELM_CO_TRY_VOID(runtime::run_blocking([&] { return upsert_agent(store, args.agent); }));
  // A member of a parameter is not moved implicitly, so without std::move the whole agent would be
  // copied into the reply.
  co_return std::move(args.agent);
}

asio::awaitable<Reply<void>> agents_archive(CommandContext& context, AgentIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return archive_agent_row(store, args.id, context.clock.now_rfc3339()); });
}

// Only the message of a failed call reaches the page, as a plain sentence.
asio::awaitable<Reply<AgentSyncResult>> agents_sync_command(CommandContext& context,
                                                            AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Awaited directly and not wrapped in run_blocking, because agents_sync is itself a coroutine.
  co_return co_await agents_sync(context.auth, store, std::move(args.account), context.clock);
}

asio::awaitable<Reply<ChainState>> chain_state(CommandContext& context, TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // A task with no chain row yet is answered with a fresh state and not with an error.
  co_return runtime::run_blocking([&] { return chain_counters(store, args.task_id); });
}

// Replaces all counters of the task at once, the lease included, so the page has to send the
// complete state: one without leasedUntil drops a lease that is held.
asio::awaitable<Reply<void>> chain_record(CommandContext& context, ChainRecordArgs args) {
  KELM_CO_TRY_VOID(check_filled("state.taskId", args.state.task_id, kMostIdChars));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return save_chain_counters(store, args.state, context.clock.now_rfc3339()); });
}

// Gives up the lease only. Counters and remembered context stay, whereas chain_clear deletes the
// row that holds them.
asio::awaitable<Reply<void>> chain_release(CommandContext& context, TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return release_chain(store, args.task_id, context.clock.now_rfc3339()); });
}

asio::awaitable<Reply<void>> chain_clear(CommandContext& context, TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return clear_chain(store, args.task_id); });
}

asio::awaitable<Reply<std::optional<ChainContext>>> chain_context(CommandContext& context,
                                                                  TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return chain_context_row(store, args.task_id); });
}

// Writes only the context columns of the chain row, so it can come before or after chain_record
// without undoing it.
asio::awaitable<Reply<void>> chain_remember(CommandContext& context, ChainRememberArgs args) {
  KELM_CO_TRY_VOID(check_filled("context.taskId", args.context.task_id, kMostIdChars));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return save_chain_context(store, args.context, context.clock.now_rfc3339()); });
}

asio::awaitable<Reply<std::vector<TaskRun>>> task_runs(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return all_task_runs(store); });
}

asio::awaitable<Reply<void>> task_run_save(CommandContext& context, TaskRunSaveArgs args) {
  KELM_CO_TRY_VOID(check_run(args.run));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return save_task_run(store, args.run, context.clock.now_rfc3339()); });
}

asio::awaitable<Reply<void>> task_run_discard(CommandContext& context, TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return discard_task_run(store, args.task_id); });
}

asio::awaitable<Reply<std::vector<TaskHolder>>> task_holders(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return task_holder_rows(store); });
}

// A holder that names no agent of this computer is answered as a delegation is, so that the page's
// move of holders it kept itself goes on past one whose agent is gone, but nothing is stored for
// it: the task stays with whoever held it. Agents are archived, never deleted, so one that exists
// now still exists when the row is written.
asio::awaitable<Reply<void>> task_delegate(CommandContext& context, TaskDelegateArgs args) {
  KELM_CO_TRY_VOID(check_delegation(args));
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The return type is spelled out because the body returns from several places, the early error
  // exit inside KELM_TRY among them, and these need one common type.
  co_return runtime::run_blocking([&]() -> Result<void> {
    // Without an agent id there is nothing to look up, and the empty value goes on to
    // set_task_holder to leave the task with no holder.
    if (args.agent_id) {
      KELM_TRY(auto agent, agent_by_id(store, *args.agent_id));
      if (!agent) return ok();
    }
    return set_task_holder(store, args.task_id, args.agent_id, context.clock.now_rfc3339());
  });
}

}  // namespace

std::vector<command::Row> commands() {
  using command::async_row;
  // Rows are kept in alphabetical order of command name. The second string agrees with what the
  // handler reads from its context: agents_sync alone uses context.auth besides the index. Its
  // handler is called agents_sync_command because agents_sync is the function it calls.
  return {
      async_row<&agents_archive>("agents_archive", "index"),
      async_row<&agents_create>("agents_create", "index"),
      async_row<&agents_list>("agents_list", "index"),
      async_row<&agents_sync_command>("agents_sync", "auth index"),
      async_row<&agents_update>("agents_update", "index"),
      async_row<&chain_clear>("chain_clear", "index"),
      async_row<&chain_context>("chain_context", "index"),
      async_row<&chain_record>("chain_record", "index"),
      async_row<&chain_release>("chain_release", "index"),
      async_row<&chain_remember>("chain_remember", "index"),
      async_row<&chain_state>("chain_state", "index"),
      async_row<&task_delegate>("task_delegate", "index"),
      async_row<&task_holders>("task_holders", "index"),
      async_row<&task_run_discard>("task_run_discard", "index"),
      async_row<&task_run_save>("task_run_save", "index"),
      async_row<&task_runs>("task_runs", "index"),
  };
}

}  // namespace kelm::agents
