#pragma once
// The `delegate` tool: asks the founder whether a helper may take one self-contained task, waits
// for the answer, and on a yes runs a nested step loop for the helper with a fresh conversation,
// the caller's model and a tier never above the caller's. The helper's events reach nobody; its
// answer comes back as the call's result.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harness/events.h"
#include "harness/turn.h"
#include "tools/tool_result.h"

namespace kelm::harness {

class RunControl;

inline constexpr std::chrono::seconds kApprovalWait{300};

// Files a question under call_id, then calls `ask` to put it to the founder (filed first, so that
// an answer cannot arrive before anyone waits), and waits for the answer for at most `limit`.
// False for a no, a question dropped unanswered, or the limit passing first. A cancel does not end
// the wait.
boost::asio::awaitable<bool> wait_for_answer(std::shared_ptr<RunControl> control, std::string call_id,
                                             std::chrono::milliseconds limit, std::function<void()> ask);

// Carries out one delegate call; every refusal and empty outcome is a failed result.
boost::asio::awaitable<tools::ToolResult> delegate_call(const LoopContext& loop, const tools::ToolContext& context,
                                                        nlohmann::json arguments, EventSink sink);

}  // namespace kelm::harness
