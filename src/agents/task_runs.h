#pragma once
// What a local agent last produced for a task of the account service (one run per task, replaced
// whole by the next save) and which local agent holds the task. Both are kept on this computer
// only: the service's assignee field takes ids of its own registry, which local agents are not
// in. tools, thread and assessment are JSON texts the page wrote; they are stored and sent back
// as strings, never parsed. Each operation is one statement under the store lock and answers the
// lock's or the database's error text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::agents {

struct TaskRun {
  std::string task_id;
  std::string agent_id;
  std::string agent_name;  // at the time of the run
  std::string model;
  std::string output;
  std::string status;  // "done", "error" or "stopped" as the page writes it; not checked
  std::string finished_at;
  std::optional<std::int64_t> ms;
  std::optional<double> tokens_per_second;
  std::optional<std::string> error;
  std::optional<std::string> tools;       // JSON text of an array
  std::optional<std::string> thread;      // JSON text of an array
  std::optional<std::string> assessment;  // JSON text of an object
};
const JsonFields<TaskRun>& json_fields(const TaskRun*);

struct TaskHolder {
  std::string task_id;
  std::string agent_id;
};
const JsonOut<TaskHolder>& json_out(const TaskHolder*);

// Inserts the run, or replaces every column of the task's run (a value left out becomes null),
// with updated_at = now.
Result<void> save_task_run(store::Store& store, const TaskRun& run, std::string_view now);
// Every run, newest finished_at (as text) first.
Result<std::vector<TaskRun>> all_task_runs(store::Store& store);
// No run is no error.
Result<void> discard_task_run(store::Store& store, std::string_view task_id);

Result<std::vector<TaskHolder>> task_holder_rows(store::Store& store);
// With an agent id, makes it the task's holder (an empty text too); without, removes the holder.
Result<void> set_task_holder(store::Store& store, std::string_view task_id,
                             const std::optional<std::string>& agent_id, std::string_view now);

}  // namespace kelm::agents
