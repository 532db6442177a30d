/*
 * Lists, reads, creates and changes tasks through the account service. Each operation builds one
 * request, sends it through account_call and parses the body, passing the call's own failures on
 * unchanged. The commands on top unpack the page's arguments, and the two that write first check
 * the task or change, so a malformed one is refused before a request is sent.
 */
#include "cloud/commands.h"

#include "cloud/api_call.h"
#include "cloud/command_args.h"
#include "cloud/endpoints.h"

namespace kelm::cloud {

namespace asio = boost::asio;

// Uses the NotSignedIn kind, so the page receives the same kind as for a missing session and only
// the message tells the two apart.
CloudError local_only_refusal() {
  return {CloudError::Kind::NotSignedIn,
          "Kelm runs in local-only mode, so it does not contact the account service. Unset KELM_LOCAL_ONLY and "
          "restart to use it."};
}

namespace {

// A create or change answers the task wrapped as {"task": ...} or bare.
CloudResult<TaskListItem> read_written_task(std::string_view body) {
  // The wrapped form is tried first and its parse error is dropped; if both fail, the error of the
  // bare form is reported.
  if (auto envelope = parse_task_envelope(body)) return std::move(envelope->task);
  auto bare = parse_task_list_item(body);
  // Writes have their own error for an unreadable reply, because the service has already answered
  // with success and the change may have been made.
  if (!bare) return std::unexpected(unreadable_write_reply(bare.error()));
  return std::move(*bare);
}

}  // namespace

asio::awaitable<CloudResult<TasksPage>> tasks_list(AuthState& auth, std::optional<std::string> cursor,
                                                  std::optional<std::uint32_t> limit) {
  ApiRequest request;
  // The cursor and the limit are both optional; paging_query builds the query from whichever are
  // given.
  request.path = with_query("/v1/tasks", paging_query(cursor, limit));
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto page = parse_tasks_page(reply->body);
  if (!page) co_return std::unexpected(unreadable_reply("tasks", page.error()));
  co_return std::move(*page);
}

asio::awaitable<CloudResult<TaskDetail>> tasks_get(AuthState& auth, std::string id) {
  ApiRequest request;
  request.path = "/v1/tasks/" + path_segment(id);
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto detail = parse_task_detail(reply->body);
  if (!detail) co_return std::unexpected(unreadable_reply("task", detail.error()));
  co_return std::move(*detail);
}

asio::awaitable<CloudResult<TaskListItem>> tasks_create(AuthState& auth, NewTask task) {
  ApiRequest request;
  request.method = "POST";
  request.path = "/v1/tasks";
  request.json = write_new_task(task);
  // A creation may be answered with 200 or 201, and both bodies are read the same way.
  request.success = {200, 201};
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_written_task(reply->body);
}

// Sends the change for one task and answers the task as the service returns it, wrapped or bare,
// just as tasks_create does.
asio::awaitable<CloudResult<TaskListItem>> tasks_patch(AuthState& auth, std::string id, TaskPatch patch,
                                                      std::optional<std::string> version) {
  ApiRequest request;
  request.method = "PATCH";
  request.path = "/v1/tasks/" + path_segment(id);
  request.json = write_task_patch(patch);
  // The version goes back exactly as the service wrote it; the service alone compares it.
  if (version) request.headers.push_back({"If-Match", *version});
  // The same two statuses as for a creation. Any other status, such as a refusal over the version,
  // comes back from account_call as an error.
  request.success = {200, 201};
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_written_task(reply->body);
}

asio::awaitable<Reply<TasksPage>> tasks(CommandContext& context, PageArgs args) {
  co_return reply_of(co_await tasks_list(context.auth, std::move(args.cursor), args.limit));
}

asio::awaitable<Reply<TaskDetail>> task(CommandContext& context, IdArgs args) {
  co_return reply_of(co_await tasks_get(context.auth, std::move(args.id)));
}

asio::awaitable<Reply<TaskListItem>> create_task(CommandContext& context, CreateTaskArgs args) {
  auto new_task = NewTask::from_value(args.task);
  // Refused as an argument error that names the command and the "task" argument, which the page
  // can tell from a failure of the service.
  if (!new_task) co_return command::refuse(invalid_args(context.command, "task", new_task.error()));
  co_return reply_of(co_await tasks_create(context.auth, std::move(*new_task)));
}

// The page's if_match is a plain string, so a change made through this command always carries a
// version. Only other callers of tasks_patch can leave it out.
asio::awaitable<Reply<TaskListItem>> patch_task(CommandContext& context, PatchTaskArgs args) {
  auto patch = TaskPatch::from_value(args.patch);
  // Returns before the id and version are moved from, and before anything is sent.
  if (!patch) co_return command::refuse(invalid_args(context.command, "patch", patch.error()));
  co_return reply_of(co_await tasks_patch(context.auth, std::move(args.id), std::move(*patch), std::move(args.if_match)));
}

}  // namespace kelm::cloud
