/*
 * Describes how the arguments of assess_run and wake_gate are read from JSON, and how a Baton is
 * written back. The shapes nest: AssessRunArgs holds an Outcome with its ToolCalls and perhaps a
 * Baton, and WakeGateArgs holds a WakeCheckInput with its WakeReason. As records may also arrive
 * as arrays, the order of the field calls is part of the format: swapping two of them changes what
 * a position means.
 */
#include "agents/run_args.h"

namespace kelm::agents {

const JsonRecord<ToolCall>& json_shape(const ToolCall*) {
  static const auto shape = JsonRecord<ToolCall>("struct ToolCall")
                                .field("name", &ToolCall::name)
                                .field("ok", &ToolCall::ok);
  return shape;
}

const JsonRecord<Outcome>& json_shape(const Outcome*) {
  static const auto shape = JsonRecord<Outcome>("struct Outcome")
                                .field("tools", &Outcome::tools)
                                .field("text", &Outcome::text)
                                .field("error", &Outcome::error, {.defaulted = true});
  return shape;
}

// Only the last field is defaulted, so ["a", "b", null, "c"] still reads, with composed false. A
// new field placed before it would shift the positions.
const JsonRecord<Baton>& json_shape(const Baton*) {
  static const auto shape = JsonRecord<Baton>("struct Baton")
                                .field("did", &Baton::did)
                                .field("found", &Baton::found)
                                .field("blocked", &Baton::blocked)
                                .field("nextAction", &Baton::next_action)
                                .field("composed", &Baton::composed, {.defaulted = true});
  return shape;
}

// Keys match those of the reader above, so a written baton can be read back; change both together.
const JsonOut<Baton>& json_out(const Baton*) {
  static const auto shape = JsonOut<Baton>("Baton")
                                .field("did", &Baton::did)
                                .field("found", &Baton::found)
                                .field("blocked", &Baton::blocked)
                                .field("nextAction", &Baton::next_action)
                                .field("composed", &Baton::composed);
  return shape;
}

std::string_view to_string(WakeReason reason) {
  switch (reason) {
    case WakeReason::kHuman:
      return "human";
    case WakeReason::kAgent:
      return "agent";
    case WakeReason::kTimer:
      return "timer";
    case WakeReason::kManual:
      return "manual";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, which lets
  // compilers warn when a new reason is not handled.
  return "human";
}

const JsonEnum<WakeReason>& json_shape(const WakeReason*) {
  // The strings stand in the order of the enumerators: "timer" is third, as kTimer has the value
  // 2. They must also agree with to_string.
  static const JsonEnum<WakeReason> shape("enum WakeReason", {"human", "agent", "timer", "manual"});
  return shape;
}

// The optional sinceLastRunMs is sixth of seven, so an array cannot simply leave it off the end.
const JsonRecord<WakeCheckInput>& json_shape(const WakeCheckInput*) {
  static const auto shape =
      JsonRecord<WakeCheckInput>("struct WakeCheckInput")
          .field("reason", &WakeCheckInput::reason)
          .field("taskIsTerminal", &WakeCheckInput::task_is_terminal)
          .field("alreadyRunning", &WakeCheckInput::already_running)
          .field("openBlockers", &WakeCheckInput::open_blockers)
          .field("noProgressRuns", &WakeCheckInput::no_progress_runs)
          .field("sinceLastRunMs", &WakeCheckInput::since_last_run_ms)
          .field("autoAttempts", &WakeCheckInput::auto_attempts);
  return shape;
}

const JsonRecord<AssessRunArgs>& json_shape(const AssessRunArgs*) {
  static const auto shape = JsonRecord<AssessRunArgs>("struct AssessRunArgs")
                                .field("outcome", &AssessRunArgs::outcome)
                                .field("previous", &AssessRunArgs::previous);
  return shape;
}

const JsonRecord<WakeGateArgs>& json_shape(const WakeGateArgs*) {
  static const auto shape =
      JsonRecord<WakeGateArgs>("struct WakeGateArgs").field("check", &WakeGateArgs::check);
  return shape;
}

}  // namespace kelm::agents
