#include "cloud/commands.h"

#include "cloud/api_call.h"
#include "cloud/command_args.h"
#include "cloud/endpoints.h"

namespace kelm::cloud {

namespace asio = boost::asio;

CloudError local_only_refusal() {
  return {CloudError::Kind::NotSignedIn,
          "Kelm runs in local-only mode, so it does not contact the account service. Unset KELM_LOCAL_ONLY and "
          "restart to use it."};
}

namespace {

// A create or change answers the task wrapped as {"task": ...} or bare.
CloudResult<TaskListItem> read_written_task(std::string_view body) {
  if (auto envelope = parse_task_envelope(body)) return std::move(envelope->task);
  auto bare = parse_task_list_item(body);
  if (!bare) return std::unexpected(unreadable_write_reply(bare.error()));
  return std::move(*bare);
}

}  // namespace

asio::awaitable<CloudResult<TasksPage>> tasks_list(AuthState& auth, std::optional<std::string> cursor,
                                                  std::optional<std::uint32_t> limit) {
  ApiRequest request;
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
  request.success = {200, 201};
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_written_task(reply->body);
}

asio::awaitable<CloudResult<TaskListItem>> tasks_patch(AuthState& auth, std::string id, TaskPatch patch,
                                                      std::optional<std::string> version) {
  ApiRequest request;
  request.method = "PATCH";
  request.path = "/v1/tasks/" + path_segment(id);
  request.json = write_task_patch(patch);
  // The version goes back exactly as the service wrote it; the service alone compares it.
  if (version) request.headers.push_back({"If-Match", *version});
  request.success = {200, 201};
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_written_task(reply->body);
}

asio::awaitable<CommandReply> tasks(AuthState& auth, nlohmann::json args) {
  auto cursor = optional_text_arg(args, "tasks", "cursor");
  if (!cursor) co_return refuse_argument(cursor.error());
  auto limit = optional_u32_arg(args, "tasks", "limit");
  if (!limit) co_return refuse_argument(limit.error());
  auto page = co_await tasks_list(auth, std::move(*cursor), *limit);
  if (!page) co_return refuse_cloud(page.error());
  co_return to_json(*page);
}

asio::awaitable<CommandReply> task(AuthState& auth, nlohmann::json args) {
  auto id = text_arg(args, "task", "id");
  if (!id) co_return refuse_argument(id.error());
  auto detail = co_await tasks_get(auth, std::move(*id));
  if (!detail) co_return refuse_cloud(detail.error());
  co_return to_json(*detail);
}

asio::awaitable<CommandReply> create_task(AuthState& auth, nlohmann::json args) {
  auto value = value_arg(args, "create_task", "task");
  if (!value) co_return refuse_argument(value.error());
  auto new_task = NewTask::from_value(**value);
  if (!new_task) co_return refuse_argument(invalid_args("create_task", "task", new_task.error()));
  auto created = co_await tasks_create(auth, std::move(*new_task));
  if (!created) co_return refuse_cloud(created.error());
  co_return to_json(*created);
}

asio::awaitable<CommandReply> patch_task(AuthState& auth, nlohmann::json args) {
  auto id = text_arg(args, "patch_task", "id");
  if (!id) co_return refuse_argument(id.error());
  auto value = value_arg(args, "patch_task", "patch");
  if (!value) co_return refuse_argument(value.error());
  auto patch = TaskPatch::from_value(**value);
  if (!patch) co_return refuse_argument(invalid_args("patch_task", "patch", patch.error()));
  auto version = text_arg(args, "patch_task", "ifMatch");
  if (!version) co_return refuse_argument(version.error());
  auto changed = co_await tasks_patch(auth, std::move(*id), std::move(*patch), std::move(*version));
  if (!changed) co_return refuse_cloud(changed.error());
  co_return to_json(*changed);
}

}  // namespace kelm::cloud
