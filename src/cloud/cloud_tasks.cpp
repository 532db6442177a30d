/*
 * Ties the task records to their JSON keys through one table per record, built on the first call
 * and kept for the rest of the program; the pointer parameter only selects the overload. Reply
 * bodies go from text through read_json_text, whose errors carry a position. Command arguments are
 * already parsed, so they go through read_argument_object and their errors carry none. Request
 * bodies take the way back, through write_json and compact_json, in the order of the table.
 */
#include "cloud/cloud_tasks.h"

#include <utility>

#include "cloud/record_writing.h"
#include "core/json_writer.h"

namespace kelm::cloud {

namespace {

using OJson = nlohmann::ordered_json;

// The record readers also take the array form, but a command argument must be an object.
template <class T>
Result<T> read_argument_object(const nlohmann::json& value, std::string_view expected) {
  // Without this check ["n","T"] could be read by position as the id and title of a new task.
  if (value.is_array()) {
    return fail("invalid type: sequence, expected " + std::string(expected));
  }
  return read_json_value<T>(value);
}

// A none of the request bodies is left out; a cleared field of a change is written as null.
using Text = std::optional<std::string>;
using Clearable = std::optional<Text>;

// Null given for a field that can be cleared clears it; the key being there is what counts.
template <auto Member>
void set_clearable(TaskPatch& patch, Text value) {
  (patch.*Member).emplace(std::move(value));
}
// Hands the field over with both levels kept, so that kOmitAbsent drops only an outer none. An
// untouched due_date leaves no key, while one holding an inner none is written as "due_date":null.
template <auto Member>
Clearable clearable(const TaskPatch& patch) {
  return patch.*Member;
}

}  // namespace

// The `kind` tag is not in this table because the tagged table below adds it, ahead of these keys:
// {"kind":"agent","agent_id":"a7"}.
const JsonFields<TaskAssignee::Agent>& json_fields(const TaskAssignee::Agent*) {
  static const auto fields =
      JsonFields<TaskAssignee::Agent>("TaskAssigneeAgent", "struct variant TaskAssignee::Agent")
          .field("agent_id", &TaskAssignee::Agent::agent_id);
  return fields;
}

// The tags pair with the variant's alternatives by position, "me" with Me and "agent" with Agent,
// so a new or moved alternative needs the same change in this list. They match by exact case: "Me"
// is refused.
const JsonTaggedFields<TaskAssignee>& json_fields(const TaskAssignee*) {
  static const JsonTaggedFields<TaskAssignee> fields("TaskAssignee", "kind", &TaskAssignee::value,
                                                     {"me", "agent"});
  return fields;
}

const JsonFields<TaskListItem>& json_fields(const TaskListItem*) {
  static const auto fields = JsonFields<TaskListItem>("TaskListItem")
                                 .field("id", &TaskListItem::id)
                                 .field("title", &TaskListItem::title)
                                 .field("description", &TaskListItem::description)
                                 .field("status", &TaskListItem::status)
                                 .field("priority", &TaskListItem::priority)
                                 .field("due_date", &TaskListItem::due_date)
                                 .field("scheduled_for", &TaskListItem::scheduled_for)
                                 .field("assignee", &TaskListItem::assignee)
                                 .field("source", &TaskListItem::source)
                                 .field("created_at", &TaskListItem::created_at)
                                 .field("updated_at", &TaskListItem::updated_at);
  return fields;
}

// `actor` must be there but may be null, since it is held as a plain JSON value. `metadata` may be
// absent but must be a string when it holds something; an object refuses the whole detail.
const JsonFields<TaskEventRow>& json_fields(const TaskEventRow*) {
  static const auto fields = JsonFields<TaskEventRow>("TaskEventRow")
                                 .field("id", &TaskEventRow::id)
                                 .field("source_id", &TaskEventRow::source_id)
                                 .field("seq", &TaskEventRow::seq)
                                 .field("occurred_at", &TaskEventRow::occurred_at)
                                 .field("actor", &TaskEventRow::actor)
                                 .field("kind", &TaskEventRow::kind)
                                 .field("body", &TaskEventRow::body)
                                 .field("metadata", &TaskEventRow::metadata)
                                 .field("origin", &TaskEventRow::origin);
  return fields;
}

// A body without `events` or `versions` reads as empty lists, which are written back as [] and not
// as null.
const JsonFields<TaskDetail>& json_fields(const TaskDetail*) {
  static const auto fields = JsonFields<TaskDetail>("TaskDetail")
                                 .field("task", &TaskDetail::task)
                                 .field("events", &TaskDetail::events, {.defaulted = true})
                                 .field("versions", &TaskDetail::versions, {.defaulted = true});
  return fields;
}

const JsonFields<TasksPage>& json_fields(const TasksPage*) {
  static const auto fields = JsonFields<TasksPage>("TasksPage")
                                 .field("tasks", &TasksPage::tasks)
                                 .field("next_cursor", &TasksPage::next_cursor);
  return fields;
}

// A bare task has no `task` key and is refused here, which lets a caller tell the two reply forms
// apart and read the body again with parse_task_list_item.
const JsonRecord<TaskEnvelope>& json_shape(const TaskEnvelope*) {
  static const auto shape =
      JsonRecord<TaskEnvelope>("struct TaskEnvelope").field("task", &TaskEnvelope::task);
  return shape;
}

// The empty braces keep the default reading options; kOmitAbsent concerns writing. `id` and
// `title` go without it and are written even when empty, as "title":"".
const JsonFields<NewTask>& json_fields(const NewTask*) {
  static const auto fields = JsonFields<NewTask>("NewTask")
                                 .field("id", &NewTask::id)
                                 .field("title", &NewTask::title)
                                 .field("description", &NewTask::description, {}, kOmitAbsent)
                                 .field("priority", &NewTask::priority, {}, kOmitAbsent)
                                 .field("due_date", &NewTask::due_date, {}, kOmitAbsent);
  return fields;
}

// The three clearable fields pass through a getter and setter, because a plain optional has no
// room for both "unchanged" and "cleared".
const JsonFields<TaskPatch>& json_fields(const TaskPatch*) {
  static const auto fields =
      JsonFields<TaskPatch>("TaskPatch")
          .field("title", &TaskPatch::title, {}, kOmitAbsent)
          .converted<Clearable, Text>("description", &clearable<&TaskPatch::description>,
                                      &set_clearable<&TaskPatch::description>, kOmitAbsent)
          .field("status", &TaskPatch::status, {}, kOmitAbsent)
          .field("priority", &TaskPatch::priority, {}, kOmitAbsent)
          .converted<Clearable, Text>("due_date", &clearable<&TaskPatch::due_date>,
                                      &set_clearable<&TaskPatch::due_date>, kOmitAbsent)
          .converted<Clearable, Text>("scheduled_for", &clearable<&TaskPatch::scheduled_for>,
                                      &set_clearable<&TaskPatch::scheduled_for>, kOmitAbsent);
  return fields;
}

Result<NewTask> NewTask::from_value(const nlohmann::json& value) {
  return read_argument_object<NewTask>(value, "struct NewTask");
}

Result<TaskPatch> TaskPatch::from_value(const nlohmann::json& value) {
  // Only code that builds a patch itself may clear a field: from the page a null leaves the field
  // as it is, so a null key is read as an absent one.
  if (!value.is_object()) return read_argument_object<TaskPatch>(value, "struct TaskPatch");
  // Only an object gets this far. items() also walks an array, with indexes as keys, so ["x"]
  // would turn into {"0":"x"} and pass as a patch that changes nothing.
  nlohmann::json present = nlohmann::json::object();
  for (const auto& [key, field] : value.items()) {
    // Unknown keys are copied too; the reader ignores them.
    if (!field.is_null()) present[key] = field;
  }
  return read_argument_object<TaskPatch>(present, "struct TaskPatch");
}

Result<TasksPage> parse_tasks_page(std::string_view body) {
  return read_json_text<TasksPage>(body);
}

Result<TaskDetail> parse_task_detail(std::string_view body) {
  return read_json_text<TaskDetail>(body);
}

Result<TaskEnvelope> parse_task_envelope(std::string_view body) {
  return read_json_text<TaskEnvelope>(body);
}

Result<TaskListItem> parse_task_list_item(std::string_view body) {
  return read_json_text<TaskListItem>(body);
}

std::string write_new_task(const NewTask& task) { return compact_json(write_json(task)); }
// A patch with nothing set gives {}, not an empty text.
std::string write_task_patch(const TaskPatch& patch) { return compact_json(write_json(patch)); }

}  // namespace kelm::cloud
