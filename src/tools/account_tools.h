#pragma once
// The tools over the founder's account-service records: tasks, people, the calendar and the day's
// brief. Each makes one or two requests with the session's token and reads one page, never
// following a cursor; every failure is the service's sentence followed by a hint telling the model
// what to do instead. Nothing is retried.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "tools/tool_result.h"

namespace kelm::tools {

boost::asio::awaitable<ToolResult> list_tasks(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> read_task(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> create_task(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> update_task(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> list_people(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> read_person(cloud::AuthState& auth, nlohmann::json args);
boost::asio::awaitable<ToolResult> read_brief(cloud::AuthState& auth);
boost::asio::awaitable<ToolResult> list_events(cloud::AuthState& auth, nlohmann::json args);

// "low" 0, "high" 2, any other text 1; none when the argument is absent or not a text.
std::optional<std::int32_t> priority_arg(const nlohmann::json& args);

}  // namespace kelm::tools
