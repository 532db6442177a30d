#include "tools/account_tools.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cloud/commands.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"

namespace kelm::tools {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListTasksHint = "Do not retry; work from the mail index instead.";
constexpr std::string_view kReadTaskHint = "Check the id came from list_tasks.";
constexpr std::string_view kCreateTaskHint = "The task was not saved.";
constexpr std::string_view kChangeTaskHint = "The change was not saved.";
constexpr std::string_view kPeopleHint = "Try history_with if you know an address.";
constexpr std::string_view kPersonHint = "Check the id came from list_people.";
constexpr std::string_view kBriefHint = "Work from the mail index instead.";
constexpr std::string_view kEventsHint = "There may be a calendar in the attached folder.";
constexpr std::uint32_t kEventsPage = 50;

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<std::int32_t> priority_arg(const nlohmann::json& args) {
  const auto given = text_arg(args, "priority");
  if (!given) return std::nullopt;
  if (*given == "low") return 0;
  if (*given == "high") return 2;
  return 1;
}

asio::awaitable<ToolResult> list_tasks(cloud::AuthState& auth, nlohmann::json args) {
  const std::int64_t limit = count_arg(args, "limit", 25, 100);
  const std::optional<std::string> state = text_arg(args, "state");
  const auto asked = static_cast<std::uint32_t>(std::min<std::int64_t>(4 * limit, 100));
  auto page = co_await cloud::tasks_list(auth, std::nullopt, asked);
  if (!page) co_return cloud_tool_error(page.error(), kListTasksHint);
  std::vector<std::string> lines;
  for (const auto& task : page->tasks) {
    if (static_cast<std::int64_t>(lines.size()) >= limit) break;
    // The service says "in_progress" where the model says "doing".
    const bool kept = !state || task.status == *state || (*state == "doing" && task.status == "in_progress");
    if (!kept) continue;
    lines.push_back(fmt::format("{} | {} | {}{}", task.id, task.status, task.title,
                                task.due_date ? " | due " + *task.due_date : std::string()));
  }
  if (lines.empty()) {
    co_return ToolResult{state ? fmt::format("No tasks in `{}`.", *state) : "No tasks.", "tasks: none", {}, true};
  }
  co_return ToolResult{fmt::format("{}", fmt::join(lines, "\n")), fmt::format("read {} task(s)", lines.size()), {},
                       true};
}

asio::awaitable<ToolResult> read_task(cloud::AuthState& auth, nlohmann::json args) {
  auto detail = co_await cloud::tasks_get(auth, text_or_empty(args, "id"));
  if (!detail) co_return cloud_tool_error(detail.error(), kReadTaskHint);
  const cloud::TaskListItem& task = detail->task;
  co_return ToolResult{fmt::format("{}\nStatus: {}\nPriority: {}\nDue: {}\n\n{}", task.title, task.status,
                                   task.priority, task.due_date.value_or("none"),
                                   task.description.value_or("(no description)")),
                       "read the task " + curly_quoted(task.title),
                       {},
                       true};
}

asio::awaitable<ToolResult> create_task(cloud::AuthState& auth, nlohmann::json args) {
  const std::string title = trim(text_or_empty(args, "title"));
  if (title.empty()) co_return tool_error("a task needs a title");
  cloud::NewTask task;
  task.id = new_uuid();
  task.title = title;
  task.description = non_blank(text_arg(args, "description"));
  task.due_date = non_blank(text_arg(args, "due_date"));
  task.priority = priority_arg(args);
  auto created = co_await cloud::tasks_create(auth, std::move(task));
  if (!created) co_return cloud_tool_error(created.error(), kCreateTaskHint);
  co_return ToolResult{
      fmt::format("Added {} to the founder's list (id {}).", curly_quoted(created->title), created->id),
      "added the task " + curly_quoted(created->title),
      {},
      true};
}

asio::awaitable<ToolResult> update_task(cloud::AuthState& auth, nlohmann::json args) {
  const std::string id = text_or_empty(args, "id");
  if (trim(id).empty()) co_return tool_error("update_task needs a task id");
  auto current = co_await cloud::tasks_get(auth, id);
  if (!current) co_return cloud_tool_error(current.error(), kReadTaskHint);
  cloud::TaskPatch patch;
  patch.status = text_arg(args, "state");
  patch.priority = priority_arg(args);
  if (auto due = text_arg(args, "due_date")) patch.due_date = std::optional<std::string>(std::move(*due));
  auto changed = co_await cloud::tasks_patch(auth, id, std::move(patch), current->task.updated_at);
  if (!changed) {
    if (changed.error().kind == cloud::CloudError::Kind::Stale) {
      co_return tool_error(changed.error().message + " Read the task again with read_task before changing it.");
    }
    co_return cloud_tool_error(changed.error(), kChangeTaskHint);
  }
  co_return ToolResult{fmt::format("{} is now {}.", curly_quoted(changed->title), changed->status),
                       "updated " + curly_quoted(changed->title),
                       {},
                       true};
}

asio::awaitable<ToolResult> list_people(cloud::AuthState& auth, nlohmann::json args) {
  const std::int64_t limit = count_arg(args, "limit", 25, 100);
  auto page = co_await cloud::contacts_list(auth, std::nullopt, static_cast<std::uint32_t>(limit));
  if (!page) co_return cloud_tool_error(page.error(), kPeopleHint);
  if (page->contacts.empty()) co_return ToolResult{"No people.", "people: none", {}, true};
  std::vector<std::string> lines;
  for (const auto& person : page->contacts) {
    lines.push_back(fmt::format("{} | {} | {} | {}", person.id, person.name.value_or("(no name)"),
                                person.email.value_or("(no address)"),
                                person.company.value_or("")));
  }
  co_return ToolResult{fmt::format("{}", fmt::join(lines, "\n")),
                       fmt::format("read {} person/people", lines.size()),
                       {},
                       true};
}

asio::awaitable<ToolResult> read_person(cloud::AuthState& auth, nlohmann::json args) {
  auto contact = co_await cloud::contacts_get(auth, text_or_empty(args, "id"));
  if (!contact) co_return cloud_tool_error(contact.error(), kPersonHint);
  const cloud::ContactListItem& person = contact->item;
  const std::string name = person.name.value_or("(no name)");
  co_return ToolResult{
      fmt::format("{}\nEmail: {}\nCompany: {}\nRole: {}\n{}\n{}", name,
                  person.email.value_or("unknown"), person.company.value_or("unknown"),
                  person.role.value_or("unknown"), person.headline.value_or(""),
                  contact->notes.value_or("")),
      "read " + name,
      {},
      true};
}

asio::awaitable<ToolResult> read_brief(cloud::AuthState& auth) {
  auto brief = co_await cloud::brief_get(auth);
  if (!brief) co_return cloud_tool_error(brief.error(), kBriefHint);
  if (!*brief) {
    co_return ToolResult{"No brief yet today. Kelm writes it in the morning.", "brief: not written yet", {}, true};
  }
  const cloud::Brief& today = **brief;
  co_return ToolResult{
      fmt::format("Brief for {}\n{}\n\n{}", today.for_date, today.headline.value_or(""), today.content),
      "read the brief",
      {},
      true};
}

asio::awaitable<ToolResult> list_events(cloud::AuthState& auth, nlohmann::json args) {
  const std::int64_t days = count_arg(args, "days", 7, 60);
  // The process's clock: tools run inside an agent's turn, whose context carries no clock.
  const TimePoint from = now();
  const TimePoint to = from + std::chrono::seconds(days * 86400);
  cloud::CalendarQuery query;
  query.from = format_rfc3339_fewest(from);
  query.to = format_rfc3339_fewest(to);
  query.limit = kEventsPage;
  auto page = co_await cloud::calendar_list(auth, std::move(query));
  if (!page) co_return cloud_tool_error(page.error(), kEventsHint);
  if (page->events.empty()) {
    co_return ToolResult{fmt::format("Nothing in the next {} days.", days), "calendar: clear", {}, true};
  }
  std::vector<std::string> lines;
  for (const auto& event : page->events) lines.push_back(cloud::event_line(event));
  co_return ToolResult{fmt::format("{}", fmt::join(lines, "\n")), fmt::format("read {} event(s)", lines.size()), {},
                       true};
}

}  // namespace kelm::tools
