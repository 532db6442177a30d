#pragma once
// The run report that ends an agent's reply (the four headings "## What I did", "## What I found",
// "## Blocked on", "## Next Action", then a status line): reading it into a Baton, the work above
// it, the task status line, and the Baton's stored JSON text. Pure functions of their text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/run_args.h"

namespace kelm::quests {

using agents::Baton;

// The value of a task run's status line ("TASK: DONE | NEEDS_YOU | BLOCKED").
enum class TaskStatus : std::uint8_t { kDone, kNeedsYou, kBlocked };
std::string_view to_string(TaskStatus status);

// The Baton the report at the end of the reply hands over; none without a non-empty Next Action.
std::optional<Baton> split_run_report(std::string_view reply);
// The reply above the first report heading (any case), trimmed; the whole reply without one.
std::string report_work(std::string_view reply);
// The status of one line, or none when it is not a status line.
std::optional<TaskStatus> parse_task_status_line(std::string_view line);
// The text without its status lines, lines joined with line feeds, trimmed.
std::string drop_status_lines(std::string_view text);

// The stored text of a Baton; none for anything that does not read as exactly one Baton.
std::optional<Baton> parse_baton_json(std::string_view text);
// The compact JSON object every key written, "blocked" null when absent.
std::string baton_json_text(const Baton& baton);

}  // namespace kelm::quests
