#pragma once
// The one way the filing code reaches the founder's task list: list, create, read, and dismiss at
// a known version. Every failure is the account service's sentence, except a dismissal refused
// because the task changed, which is told apart so that the caller leaves the task alone.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_tasks.h"
#include "core/result.h"

namespace kelm::cloud {
class AuthState;
}

namespace kelm::filing {

struct ListedTask {
  std::string id;
  std::string title;
  std::string status;
  std::string created_at;
  std::string updated_at;  // the version a dismissal names
  std::optional<std::string> source;
};
ListedTask listed_task_from_item(const cloud::TaskListItem& item);

// The task changed since the version given.
struct TaskChanged {};
using PatchResult = std::variant<ListedTask, TaskChanged, std::string>;

inline constexpr std::uint32_t kTaskPageSize = 100;
inline constexpr std::uint32_t kTaskPages = 20;

class TaskList {
 public:
  explicit TaskList(cloud::AuthState& auth) : auth_(auth) {}

  // Every task as far as 20 pages of 100, in the service's order.
  boost::asio::awaitable<Result<std::vector<ListedTask>>> filing_tasks_list();
  boost::asio::awaitable<Result<ListedTask>> filing_tasks_create(cloud::NewTask task);
  boost::asio::awaitable<Result<ListedTask>> filing_tasks_get(std::string id);
  // Sets the status to "dismissed" under If-Match with the version.
  boost::asio::awaitable<PatchResult> filing_tasks_patch(std::string id, std::string version);

 private:
  cloud::AuthState& auth_;
};

}  // namespace kelm::filing
