#pragma once
// The tools over the assistant's own records rather than the founder's mail: the clock, the
// founder memory (reading it, and keeping a fact the founder stated) and the creation of a worker
// agent. Their text is the program's own, so none of it is fenced. The store tools take the
// store's lock once per query; callers reach them from a blocking section.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"
#include "memory/memory.h"
#include "tools/tool_result.h"
#include "tools/tool_table.h"

namespace kelm::store {
class Store;
}

namespace kelm::tools {

// The `now` tool: today's date and time in the local zone and in UTC, and the local weekday.
// Never fails. (Named apart from kelm::now, the process's clock, which it reads unless given
// another.)
ToolResult now_tool(const Clock& clock = process_clock());

// The account whose memory a turn reads and keeps: the turn's account trimmed, else the chief of
// staff's; none when neither is known (a store that cannot answer counts as none).
std::optional<std::string> memory_account(store::Store& store, std::string_view account);

// One line "- summary [path]" per entry with a memory source each, or the nothing-recorded text
// naming the label. Always a success.
ToolResult memory_listing(const std::vector<memory::MemoryEntry>& entries, std::string_view label);

// One fact by its path, one namespace, or everything the turn's memory account holds.
ToolResult read_memory(store::Store& store, const ToolContext& context, const nlohmann::json& args);

// Keeps a fact only when the founder stated it: its `quote` occurs in the founder's own words of
// this conversation, or it answers a gap that is open for the turn's own memory account (a gap id
// of another account never counts). Nothing is written before every check has passed.
ToolResult remember(store::Store& store, const ToolContext& context, const nlohmann::json& args);

// A worker agent under the acting agent, unapproved until the founder approves it. Needs the
// store and an acting agent with the right to create agents; the checks run in a fixed order and
// the first failing one answers, before anything is written.
ToolResult create_agent(const ToolContext& context, const nlohmann::json& args);

// What every created agent's prompt starts with, before an empty line and the given prompt.
inline constexpr std::string_view kWorkingParagraph =
    "Start actionable work immediately. Do not stop at a plan, and do not describe what you are "
    "about to do instead of doing it. If you cannot finish, say exactly what you did, what you "
    "found, and the single next action.";

}  // namespace kelm::tools
