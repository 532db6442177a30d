#pragma once
// The events of one agent run as the page receives them on the run's channel: {"event": name,
// "data": {...}} with every field written in a fixed order. A run sends them through an EventSink;
// a sink whose page has gone drops them, and the run goes on regardless.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_result.h"

namespace kelm::harness {

struct TokenEvent {
  std::string text;
};
struct ToolStartEvent {
  std::string name;
};
struct ToolDoneEvent {
  std::string name;
  std::string summary;
  bool ok = true;
  std::vector<tools::AnswerSource> sources;
};
struct ApprovalRequiredEvent {
  std::string call_id;
  std::string tool;
  std::string prompt;
};
struct DoneEvent {
  std::optional<std::uint64_t> eval_count;
  std::optional<double> tokens_per_second;  // written as null unless finite
};
struct ErrorEvent {
  std::string message;
};
using StreamEvent =
    std::variant<TokenEvent, ToolStartEvent, ToolDoneEvent, ApprovalRequiredEvent, DoneEvent, ErrorEvent>;

nlohmann::ordered_json to_json(const StreamEvent& event);

// Receives each event's JSON; called from whichever thread the run is on, one event at a time per
// run. An empty sink discards everything (a helper turn's channel).
using EventSink = std::function<void(nlohmann::ordered_json)>;

// Hands the event to the sink. Delivery failures are the sink's to swallow.
void send_run_event(const EventSink& sink, const StreamEvent& event);

}  // namespace kelm::harness
