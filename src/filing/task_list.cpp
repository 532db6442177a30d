/*
 * Fetches, creates, reads and dismisses tasks through the cloud commands and turns the items they
 * return into ListedTask values. The methods keep no task state between calls; they share only the
 * auth reference, which must outlive this object and its running coroutines. List, create and read
 * pass failures through cloud::to_error, while a dismissal sorts its own.
 */
#include "filing/task_list.h"

#include "cloud/commands.h"

namespace kelm::filing {

namespace asio = boost::asio;

ListedTask listed_task_from_item(const cloud::TaskListItem& item) {
  return ListedTask{item.id, item.title, item.status, item.created_at, item.updated_at, item.source};
}

asio::awaitable<Result<std::vector<ListedTask>>> TaskList::filing_tasks_list() {
  std::vector<ListedTask> tasks;
  std::optional<std::string> cursor;
  for (std::uint32_t page = 1;; ++page) {
    auto listed = co_await cloud::tasks_list(auth_, cursor, kTaskPageSize);
    // A failure on a later page drops the tasks already gathered, so no partial list is returned
    // as a success.
    if (!listed) co_return fail(cloud::to_error(listed.error()));
    for (const auto& item : listed->tasks) tasks.push_back(listed_task_from_item(item));
    // The page limit ends the loop even if the service keeps sending a cursor: at most 2,000 tasks
    // are asked for.
    if (!listed->next_cursor || page >= kTaskPages) break;
    cursor = std::move(listed->next_cursor);
  }
  co_return tasks;
}

asio::awaitable<Result<ListedTask>> TaskList::filing_tasks_create(cloud::NewTask task) {
  auto created = co_await cloud::tasks_create(auth_, std::move(task));
  if (!created) co_return fail(cloud::to_error(created.error()));
  co_return listed_task_from_item(*created);
}

asio::awaitable<Result<ListedTask>> TaskList::filing_tasks_get(std::string id) {
  auto detail = co_await cloud::tasks_get(auth_, std::move(id));
  if (!detail) co_return fail(cloud::to_error(detail.error()));
  co_return listed_task_from_item(detail->task);
}

asio::awaitable<PatchResult> TaskList::filing_tasks_patch(std::string id, std::string version) {
  cloud::TaskPatch patch;
  patch.status = "dismissed";
  auto changed = co_await cloud::tasks_patch(auth_, std::move(id), std::move(patch), std::move(version));
  if (!changed) {
    if (changed.error().kind == cloud::CloudError::Kind::Stale) co_return TaskChanged{};
    co_return std::move(changed.error().message);
  }
  co_return listed_task_from_item(*changed);
}

}  // namespace kelm::filing
