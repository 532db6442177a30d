#pragma once
// The account service's task records in its own snake_case shape: what the task list, one task in
// full and the replies of a create or change hold, and the two request bodies. Reply bodies are
// read strictly (a record is whole or refused with the reader's sentence and position); records for
// the page are written compact, every key in its fixed order, none as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The full header: events and versions hold JSON values without a schema.
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

struct TaskAssignee {
  struct Me {};
  struct Agent {
    std::string agent_id;
  };
  std::variant<Me, Agent> value;
};

struct TaskListItem {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string status;  // the service's own words, not checked here
  std::int32_t priority = 0;
  std::optional<std::string> due_date;
  std::optional<std::string> scheduled_for;
  TaskAssignee assignee;
  std::optional<std::string> source;
  std::string created_at;
  std::string updated_at;  // the task's version, sent back unchanged as If-Match
};

struct TaskEventRow {
  std::string id;
  std::optional<std::string> source_id;
  std::int64_t seq = 0;
  std::string occurred_at;
  nlohmann::json actor;  // required key; any value, null included, carried as it came
  std::string kind;
  std::string body;
  std::optional<std::string> metadata;
  std::optional<std::string> origin;
};

struct TaskDetail {
  TaskListItem task;
  std::vector<TaskEventRow> events;
  std::vector<nlohmann::json> versions;  // passed through without being looked into
};

struct TasksPage {
  std::vector<TaskListItem> tasks;
  std::optional<std::string> next_cursor;  // none on the last page
};

// The reply of a create or change that wraps the task; only read.
struct TaskEnvelope {
  TaskListItem task;
};

// The body of a create; the id is chosen by the caller.
struct NewTask {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int32_t> priority;
  std::optional<std::string> due_date;

  // The `task` argument of create_task: an object; null counts as absent for the optional keys.
  static Result<NewTask> from_value(const nlohmann::json& value);
};

// The body of a change. For the three fields that can be cleared the outer none means unchanged
// and an inner none means cleared.
struct TaskPatch {
  std::optional<std::string> title;
  std::optional<std::optional<std::string>> description;
  std::optional<std::string> status;
  std::optional<std::int32_t> priority;
  std::optional<std::optional<std::string>> due_date;
  std::optional<std::optional<std::string>> scheduled_for;

  // The `patch` argument of patch_task: an object of the six keys, others ignored. A null counts
  // as absent for every key, so a patch from the page never clears a field.
  static Result<TaskPatch> from_value(const nlohmann::json& value);
};

// Each record's keys, read and written alike; the reply that wraps a task is only read. Records for
// the page: every key in table order, none as null. Request bodies: every none left out (a cleared
// patch field is null).
const JsonFields<TaskAssignee::Agent>& json_fields(const TaskAssignee::Agent*);
const JsonTaggedFields<TaskAssignee>& json_fields(const TaskAssignee*);
const JsonFields<TaskListItem>& json_fields(const TaskListItem*);
const JsonFields<TaskEventRow>& json_fields(const TaskEventRow*);
const JsonFields<TaskDetail>& json_fields(const TaskDetail*);
const JsonFields<TasksPage>& json_fields(const TasksPage*);
const JsonRecord<TaskEnvelope>& json_shape(const TaskEnvelope*);
const JsonFields<NewTask>& json_fields(const NewTask*);
const JsonFields<TaskPatch>& json_fields(const TaskPatch*);

// Reply bodies: one JSON value with nothing but white space around it.
Result<TasksPage> parse_tasks_page(std::string_view body);
Result<TaskDetail> parse_task_detail(std::string_view body);
Result<TaskEnvelope> parse_task_envelope(std::string_view body);
Result<TaskListItem> parse_task_list_item(std::string_view body);

// The same as compact JSON text.
std::string write_new_task(const NewTask& task);
std::string write_task_patch(const TaskPatch& patch);


}  // namespace kelm::cloud
