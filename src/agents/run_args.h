#pragma once
// The arguments of the two synchronous commands that judge a finished run on a task: what the run
// returned with the hand-over it started from (assess_run), and the question whether the task
// may run again (wake_gate). Each record is read from an object by key or from an array by
// position; their answers are worked out by the run assessment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kelm::agents {

// One tool call of the run as the page reports it.
struct ToolCall {
  std::string name;
  bool ok = false;
};
const JsonRecord<ToolCall>& json_shape(const ToolCall*);

// What the run returned. By position the error may be left off the end.
struct Outcome {
  std::vector<ToolCall> tools;
  std::string text;
  std::optional<std::string> error;
};
const JsonRecord<Outcome>& json_shape(const Outcome*);

// The hand-over one run leaves for the next. By position: four values (composed false) or five.
struct Baton {
  std::string did;
  std::string found;
  std::optional<std::string> blocked;
  std::string next_action;
  bool composed = false;
};
const JsonRecord<Baton>& json_shape(const Baton*);
// Written compact with every key, "blocked" null when absent: also the stored form.
const JsonOut<Baton>& json_out(const Baton*);

enum class WakeReason : std::uint8_t { kHuman, kAgent, kTimer, kManual };
std::string_view to_string(WakeReason reason);
const JsonEnum<WakeReason>& json_shape(const WakeReason*);

// Why and in what state a task asks to run; every value but since_last_run_ms is required.
struct WakeCheckInput {
  WakeReason reason = WakeReason::kHuman;
  bool task_is_terminal = false;
  bool already_running = false;
  std::uint64_t open_blockers = 0;
  std::uint32_t no_progress_runs = 0;
  std::optional<std::uint64_t> since_last_run_ms;  // none: no last run to measure from
  std::uint32_t auto_attempts = 0;
};
const JsonRecord<WakeCheckInput>& json_shape(const WakeCheckInput*);

struct AssessRunArgs {
  Outcome outcome;
  std::optional<Baton> previous;  // none: the run started without a hand-over
};
const JsonRecord<AssessRunArgs>& json_shape(const AssessRunArgs*);

struct WakeGateArgs {
  WakeCheckInput check;
};
const JsonRecord<WakeGateArgs>& json_shape(const WakeGateArgs*);

}  // namespace kelm::agents
