#include "quests/commands.h"

#include "agents/run_args.h"
#include "quests/run_assessment.h"
#include "quests/wake_gate.h"

namespace kelm::quests {

using command::CommandContext;
using command::Reply;

namespace {

Reply<RunAssessment> assess_run(CommandContext&, agents::AssessRunArgs args) {
  return classify_run_outcome(args.outcome, args.previous);
}

Reply<WakeDecision> wake_gate(CommandContext&, agents::WakeGateArgs args) {
  return check_wake(args.check);
}

Reply<std::string> relative_time(CommandContext&, RelativeTimeArgs args) {
  return format_duration(args.ms);
}

}  // namespace

const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*) {
  static const auto shape =
      JsonRecord<RelativeTimeArgs>("struct RelativeTimeArgs").field("ms", &RelativeTimeArgs::ms);
  return shape;
}

std::vector<command::Row> commands() {
  using command::sync_row;
  return {
      sync_row<&assess_run>("assess_run", ""),
      sync_row<&relative_time>("relative_time", ""),
      sync_row<&wake_gate>("wake_gate", ""),
  };
}

}  // namespace kelm::quests
