/*
 * Stores and reads two tables: task_runs, with the last run of a task, and task_holders, with the
 * agent that holds it. A run passes through two lists in matching order, the JSON fields and the
 * SQL columns, and comes back by column number. Each operation takes the store lock first and
 * keeps it until it returns; an error from the lock, a statement or a column ends the call and is
 * passed to the caller.
 */
#include "agents/task_runs.h"

#include "index/rows_query.h"
#include "store/queries.h"
#include "store/sqlite.h"

namespace kelm::agents {

using store::Row;
using store::Store;

// The order of the fields is part of the format: a run given as an array is read by position, so
// moving a field changes what an existing array means. The list is built once, on the first call.
const JsonFields<TaskRun>& json_fields(const TaskRun*) {
  static const auto fields = JsonFields<TaskRun>("TaskRun")
                                 .field("taskId", &TaskRun::task_id)
                                 .field("agentId", &TaskRun::agent_id)
                                 .field("agentName", &TaskRun::agent_name)
                                 .field("model", &TaskRun::model)
                                 .field("output", &TaskRun::output)
                                 .field("status", &TaskRun::status)
                                 .field("finishedAt", &TaskRun::finished_at)
                                 .field("ms", &TaskRun::ms)
                                 .field("tokensPerSecond", &TaskRun::tokens_per_second)
                                 .field("error", &TaskRun::error)
                                 .field("tools", &TaskRun::tools)
                                 .field("thread", &TaskRun::thread)
                                 .field("assessment", &TaskRun::assessment);
  return fields;
}

// A JsonOut shape is for writing; unlike TaskRun, a holder has no field list for reading here.
const JsonOut<TaskHolder>& json_out(const TaskHolder*) {
  static const auto shape = JsonOut<TaskHolder>("TaskHolder")
                                .field("taskId", &TaskHolder::task_id)
                                .field("agentId", &TaskHolder::agent_id);
  return shape;
}

namespace {

// OR REPLACE removes the conflicting row and inserts a new one, so nothing of the old run
// survives. It relies on task_id being unique in the table; without that, each save would add a
// row.
constexpr std::string_view kSaveTaskRun = R"sql(
  INSERT OR REPLACE INTO task_runs (task_id, agent_id, agent_name, model, output, status,
                                    finished_at, ms, tps, error, tools, thread, assessment,
                                    updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
)sql";

}  // namespace

Result<void> save_task_run(Store& store, const TaskRun& run, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kSaveTaskRun));
  // The arguments fill ?1 to ?14 in order, with `now` last as updated_at. Many are texts, so two
  // swapped ones would compile and land in the wrong columns.
  KELM_TRY_VOID(statement.bind_all(run.task_id, run.agent_id, run.agent_name, run.model,
                                   run.output, run.status, run.finished_at, run.ms,
                                   run.tokens_per_second, run.error, run.tools, run.thread,
                                   run.assessment, now));
  return statement.run();
}

namespace {

// The columns are numbered 0 to 12 by task_run_from_row, so a change here needs the same change
// there. Runs with an equal finished_at have no fixed order.
constexpr std::string_view kAllTaskRuns = R"sql(
  SELECT task_id, agent_id, agent_name, model, output, status, finished_at, ms, tps, error, tools,
         thread, assessment
  FROM task_runs ORDER BY finished_at DESC
)sql";

// Columns 0 to 6 must hold text; 7 to 12 may be null. The first column that fails ends the row,
// and with it the whole list.
Result<TaskRun> task_run_from_row(const Row& row) {
  TaskRun run;
  KELM_TRY(run.task_id, row.text(0));
  KELM_TRY(run.agent_id, row.text(1));
  KELM_TRY(run.agent_name, row.text(2));
  KELM_TRY(run.model, row.text(3));
  KELM_TRY(run.output, row.text(4));
  KELM_TRY(run.status, row.text(5));
  KELM_TRY(run.finished_at, row.text(6));
  KELM_TRY(run.ms, row.optional_integer(7));
  KELM_TRY(run.tokens_per_second, row.optional_real(8));
  KELM_TRY(run.error, row.optional_text(9));
  KELM_TRY(run.tools, row.optional_text(10));
  KELM_TRY(run.thread, row.optional_text(11));
  KELM_TRY(run.assessment, row.optional_text(12));
  return run;
}

constexpr std::string_view kDiscardTaskRun = "DELETE FROM task_runs WHERE task_id = ?1";

constexpr std::string_view kTaskHolders = "SELECT task_id, agent_id FROM task_holders";

// Unlike the save of a run, this updates the existing row in place; `excluded` names the values
// that the insert tried to write.
constexpr std::string_view kSetTaskHolder = R"sql(
  INSERT INTO task_holders (task_id, agent_id, updated_at) VALUES (?1, ?2, ?3)
  ON CONFLICT(task_id) DO UPDATE SET agent_id = excluded.agent_id, updated_at = excluded.updated_at
)sql";

constexpr std::string_view kRemoveTaskHolder = "DELETE FROM task_holders WHERE task_id = ?1";

}  // namespace

Result<std::vector<TaskRun>> all_task_runs(Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return index::read_rows(lock, kAllTaskRuns, {}, task_run_from_row);
}

Result<void> discard_task_run(Store& store, std::string_view task_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY_VOID(index::run_statement(lock, kDiscardTaskRun, {task_id}));
  return ok();
}

Result<std::vector<TaskHolder>> task_holder_rows(Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  // The return type is spelled out because the body returns both errors, from within KELM_TRY, and
  // a plain TaskHolder.
  return index::read_rows(lock, kTaskHolders, {}, [](const Row& row) -> Result<TaskHolder> {
    TaskHolder holder;
    KELM_TRY(holder.task_id, row.text(0));
    KELM_TRY(holder.agent_id, row.text(1));
    return holder;
  });
}

Result<void> set_task_holder(Store& store, std::string_view task_id,
                             const std::optional<std::string>& agent_id, std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  // The test is for a value, not for a non-empty text. `now` plays no part in a removal, since the
  // row is deleted.
  if (agent_id) {
    KELM_TRY_VOID(index::run_statement(lock, kSetTaskHolder, {task_id, *agent_id, now}));
  } else {
    KELM_TRY_VOID(index::run_statement(lock, kRemoveTaskHolder, {task_id}));
  }
  return ok();
}

}  // namespace kelm::agents
