#include "cloud/cloud_tasks.h"

#include <utility>

#include "cloud/record_writing.h"

namespace kelm::cloud {

namespace {

using OJson = nlohmann::ordered_json;

// Values without a schema come out with the keys of every object sorted by their bytes, which is
// the order nlohmann's default object keeps.
OJson carried(const nlohmann::json& value) { return OJson(value); }

// The record readers also take the array form, but a command argument must be an object.
template <class T>
Result<T> read_argument_object(const nlohmann::json& value, std::string_view expected) {
  if (value.is_array()) {
    return fail("invalid type: sequence, expected " + std::string(expected));
  }
  return read_json_value<T>(value);
}

// Null given for a field that can be cleared clears it; the key being there is what counts.
template <auto Member>
void set_clearable(TaskPatch& patch, std::optional<std::string> value) {
  (patch.*Member).emplace(std::move(value));
}

}  // namespace

const JsonRecord<TaskAssignee::Agent>& json_shape(const TaskAssignee::Agent*) {
  static const auto shape = JsonRecord<TaskAssignee::Agent>("struct variant TaskAssignee::Agent")
                                .field("agent_id", &TaskAssignee::Agent::agent_id);
  return shape;
}

const JsonTaggedEnum<TaskAssignee>& json_shape(const TaskAssignee*) {
  static const JsonTaggedEnum<TaskAssignee> shape("internally tagged enum TaskAssignee", "kind",
                                                  &TaskAssignee::value, {"me", "agent"});
  return shape;
}

const JsonRecord<TaskListItem>& json_shape(const TaskListItem*) {
  static const auto shape = JsonRecord<TaskListItem>("struct TaskListItem")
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
  return shape;
}

const JsonRecord<TaskEventRow>& json_shape(const TaskEventRow*) {
  static const auto shape = JsonRecord<TaskEventRow>("struct TaskEventRow")
                                .field("id", &TaskEventRow::id)
                                .field("source_id", &TaskEventRow::source_id)
                                .field("seq", &TaskEventRow::seq)
                                .field("occurred_at", &TaskEventRow::occurred_at)
                                .field("actor", &TaskEventRow::actor)
                                .field("kind", &TaskEventRow::kind)
                                .field("body", &TaskEventRow::body)
                                .field("metadata", &TaskEventRow::metadata)
                                .field("origin", &TaskEventRow::origin);
  return shape;
}

const JsonRecord<TaskDetail>& json_shape(const TaskDetail*) {
  static const auto shape = JsonRecord<TaskDetail>("struct TaskDetail")
                                .field("task", &TaskDetail::task)
                                .field("events", &TaskDetail::events, {.defaulted = true})
                                .field("versions", &TaskDetail::versions, {.defaulted = true});
  return shape;
}

const JsonRecord<TasksPage>& json_shape(const TasksPage*) {
  static const auto shape = JsonRecord<TasksPage>("struct TasksPage")
                                .field("tasks", &TasksPage::tasks)
                                .field("next_cursor", &TasksPage::next_cursor);
  return shape;
}

const JsonRecord<TaskEnvelope>& json_shape(const TaskEnvelope*) {
  static const auto shape =
      JsonRecord<TaskEnvelope>("struct TaskEnvelope").field("task", &TaskEnvelope::task);
  return shape;
}

const JsonRecord<NewTask>& json_shape(const NewTask*) {
  static const auto shape = JsonRecord<NewTask>("struct NewTask")
                                .field("id", &NewTask::id)
                                .field("title", &NewTask::title)
                                .field("description", &NewTask::description)
                                .field("priority", &NewTask::priority)
                                .field("due_date", &NewTask::due_date);
  return shape;
}

const JsonRecord<TaskPatch>& json_shape(const TaskPatch*) {
  static const auto shape =
      JsonRecord<TaskPatch>("struct TaskPatch")
          .field("title", &TaskPatch::title)
          .setter<std::optional<std::string>>("description",
                                              &set_clearable<&TaskPatch::description>)
          .field("status", &TaskPatch::status)
          .field("priority", &TaskPatch::priority)
          .setter<std::optional<std::string>>("due_date", &set_clearable<&TaskPatch::due_date>)
          .setter<std::optional<std::string>>("scheduled_for",
                                              &set_clearable<&TaskPatch::scheduled_for>);
  return shape;
}

Result<NewTask> NewTask::from_value(const nlohmann::json& value) {
  return read_argument_object<NewTask>(value, "struct NewTask");
}

Result<TaskPatch> TaskPatch::from_value(const nlohmann::json& value) {
  // Only code that builds a patch itself may clear a field: from the page a null leaves the field
  // as it is, so a null key is read as an absent one.
  if (!value.is_object()) return read_argument_object<TaskPatch>(value, "struct TaskPatch");
  nlohmann::json present = nlohmann::json::object();
  for (const auto& [key, field] : value.items()) {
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

OJson to_json(const TaskAssignee& assignee) {
  OJson out = OJson::object();
  if (const auto* agent = std::get_if<TaskAssignee::Agent>(&assignee.value)) {
    out["kind"] = "agent";
    out["agent_id"] = agent->agent_id;
  } else {
    out["kind"] = "me";
  }
  return out;
}

OJson to_json(const TaskListItem& task) {
  OJson out = OJson::object();
  out["id"] = task.id;
  out["title"] = task.title;
  out["description"] = text_or_null(task.description);
  out["status"] = task.status;
  out["priority"] = task.priority;
  out["due_date"] = text_or_null(task.due_date);
  out["scheduled_for"] = text_or_null(task.scheduled_for);
  out["assignee"] = to_json(task.assignee);
  out["source"] = text_or_null(task.source);
  out["created_at"] = task.created_at;
  out["updated_at"] = task.updated_at;
  return out;
}

OJson to_json(const TaskEventRow& event) {
  OJson out = OJson::object();
  out["id"] = event.id;
  out["source_id"] = text_or_null(event.source_id);
  out["seq"] = event.seq;
  out["occurred_at"] = event.occurred_at;
  out["actor"] = carried(event.actor);
  out["kind"] = event.kind;
  out["body"] = event.body;
  out["metadata"] = text_or_null(event.metadata);
  out["origin"] = text_or_null(event.origin);
  return out;
}

OJson to_json(const TaskDetail& detail) {
  OJson events = OJson::array();
  for (const TaskEventRow& event : detail.events) events.push_back(to_json(event));
  OJson versions = OJson::array();
  for (const nlohmann::json& version : detail.versions) versions.push_back(carried(version));
  OJson out = OJson::object();
  out["task"] = to_json(detail.task);
  out["events"] = std::move(events);
  out["versions"] = std::move(versions);
  return out;
}

OJson to_json(const TasksPage& page) {
  OJson tasks = OJson::array();
  for (const TaskListItem& task : page.tasks) tasks.push_back(to_json(task));
  OJson out = OJson::object();
  out["tasks"] = std::move(tasks);
  out["next_cursor"] = text_or_null(page.next_cursor);
  return out;
}

OJson to_json(const NewTask& task) {
  OJson out = OJson::object();
  out["id"] = task.id;
  out["title"] = task.title;
  if (task.description) out["description"] = *task.description;
  if (task.priority) out["priority"] = *task.priority;
  if (task.due_date) out["due_date"] = *task.due_date;
  return out;
}

OJson to_json(const TaskPatch& patch) {
  OJson out = OJson::object();
  if (patch.title) out["title"] = *patch.title;
  if (patch.description) out["description"] = text_or_null(*patch.description);
  if (patch.status) out["status"] = *patch.status;
  if (patch.priority) out["priority"] = *patch.priority;
  if (patch.due_date) out["due_date"] = text_or_null(*patch.due_date);
  if (patch.scheduled_for) out["scheduled_for"] = text_or_null(*patch.scheduled_for);
  return out;
}

std::string write_tasks_page(const TasksPage& page) { return compact_json(to_json(page)); }
std::string write_task_detail(const TaskDetail& detail) { return compact_json(to_json(detail)); }
std::string task_json(const TaskListItem& task) { return compact_json(to_json(task)); }
std::string write_new_task(const NewTask& task) { return compact_json(to_json(task)); }
std::string write_task_patch(const TaskPatch& patch) { return compact_json(to_json(patch)); }

OJson write_thread_data(std::string_view thread_id) {
  OJson out = OJson::object();
  out["id"] = std::string(thread_id);
  return out;
}

}  // namespace kelm::cloud
