#pragma once
// The page's commands over agents, run chains, task runs and task holders, and the argument
// readers of the two run-judging commands. Every command but those two needs the store and
// answers its open error first.

#include <optional>
#include <string>
#include <vector>

#include "agents/agents_table.h"
#include "agents/task_chain.h"
#include "agents/task_runs.h"
#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::agents {

// The standing first paragraph of every prompt the founder writes for a new agent.
inline constexpr std::string_view kWorkPreamble =
    "Start actionable work immediately. Do not stop at a plan, and do not describe what you are "
    "about to do instead of doing it. If you cannot finish, say exactly what you did, what you "
    "found, and the single next action.";

struct AccountArgs {
  std::string account;
};
const JsonRecord<AccountArgs>& json_shape(const AccountArgs*);

struct AgentsCreateArgs {
  std::string account;
  NewAgent draft;
  std::optional<bool> can_create_agents;  // none: false
};
const JsonRecord<AgentsCreateArgs>& json_shape(const AgentsCreateArgs*);

struct AgentsUpdateArgs {
  Agent agent;
};
const JsonRecord<AgentsUpdateArgs>& json_shape(const AgentsUpdateArgs*);

struct AgentIdArgs {
  std::string id;
};
const JsonRecord<AgentIdArgs>& json_shape(const AgentIdArgs*);

struct TaskIdArgs {
  std::string task_id;
};
const JsonRecord<TaskIdArgs>& json_shape(const TaskIdArgs*);

struct ChainRecordArgs {
  ChainState state;
};
const JsonRecord<ChainRecordArgs>& json_shape(const ChainRecordArgs*);

struct ChainRememberArgs {
  ChainContext context;
};
const JsonRecord<ChainRememberArgs>& json_shape(const ChainRememberArgs*);

struct TaskRunSaveArgs {
  TaskRun run;
};
const JsonRecord<TaskRunSaveArgs>& json_shape(const TaskRunSaveArgs*);

struct TaskDelegateArgs {
  std::string task_id;
  std::optional<std::string> agent_id;  // none: the task has no holder
};
const JsonRecord<TaskDelegateArgs>& json_shape(const TaskDelegateArgs*);

// The founder's new agent for the account: names trimmed, the preamble ahead of the prompt, under
// the account's chief of staff when there is one, approved at once. Refused without a name or a
// remit.
Result<Agent> create_agent(store::Store& store, const AgentsCreateArgs& args,
                           const Clock& clock = process_clock());

std::vector<command::Row> commands();

}  // namespace kelm::agents
