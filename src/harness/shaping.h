#pragma once
// How a turn shapes what goes back to the model between steps: the assistant message that records
// a reply's tool calls, a tool result clipped to the conversation's budget, the one note per turn
// that lists the calls that failed, the replies that count as refusals (never nudged), the words
// that make a reply worth checking, the founder's steering texts, and the harness's own
// `delegate` tool definition.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/stream.h"

namespace kelm::harness {

class RunControl;

// A tool call as a model reply made it; arguments already normalised.
using ModelToolCall = model::StreamedToolCall;

// Characters (code points) a tool result may take in the conversation.
inline constexpr std::size_t kToolResultBudget = 6000;

// The text unchanged when it has at most `budget` code points; else its head (7/10 of budget - 1)
// and tail around a marker that says how many characters were left out.
std::string clip_for_model(std::string_view text, std::size_t budget);

// The first line without a carriage return, trimmed, at most 120 characters ("…" after 117).
std::string first_line_summary(std::string_view text);

struct FailedCall {
  std::string name;
  std::string reason;
};
// None without failures or once `notes_given` reached `limit`; else the header and one line per call.
std::optional<std::string> rejected_call_note(const std::vector<FailedCall>& failed, int notes_given, int limit);

// Whether the reply says the model cannot see or reach something (such a reply is not nudged).
bool is_refusal(std::string_view reply);

// Whether the founder's text asks about their mail, calendar, files, tasks or day.
bool asks_to_check(std::string_view last_user_text);

// {"function": {"name", "arguments"}, "id"?} per call, in order.
nlohmann::json tool_calls_json(const std::vector<ModelToolCall>& calls);

// The `delegate` tool's definition; the same for every turn.
const nlohmann::json& delegate_tool_def();

// Moves every queued steering text into the conversation (a user message each) and into
// `received`, oldest first. Nothing when steering is off or the turn has no control. Answers how
// many texts moved.
std::size_t drain_steering(bool enabled, RunControl* control, std::vector<std::string>& received,
                           nlohmann::json& conversation);

}  // namespace kelm::harness
