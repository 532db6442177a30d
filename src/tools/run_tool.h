#pragma once
// One tool call by name: checked against the set that was offered, routed to its body, and always
// answered with a result the model can read; no failure crosses this call as an error. The text is
// neither clipped nor fenced here: the caller does that with the tool's outside kind.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/tool_result.h"
#include "tools/tool_table.h"

namespace kelm::tools {

// The set and the context are the turn's; the store and session they point to must outlive the
// call. Store work runs in a blocking section, network and child processes are awaited.
boost::asio::awaitable<ToolResult> run_tool(ToolSet offered, ToolContext context, std::string name,
                                            nlohmann::json args);

// The failed result a call would get for its own arguments whatever the founder said, checked
// before the founder is asked to approve it: fetch_url's address. None when the call may be put
// to the founder (every other tool).
boost::asio::awaitable<std::optional<ToolResult>> refusal_before_approval(std::string name,
                                                                          nlohmann::json args);

}  // namespace kelm::tools
