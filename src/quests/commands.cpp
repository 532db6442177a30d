#include "quests/commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agents/run_args.h"
#include "core/bounds.h"
#include "quests/outputs.h"
#include "quests/run_assessment.h"
#include "quests/wake_gate.h"
#include "runtime/runtime.h"
#include "tools/workspace.h"

namespace kelm::quests {

using command::CommandContext;
using command::Reply;

namespace asio = boost::asio;
namespace fs = std::filesystem;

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

// The three bodies below read the disk and may wait on the desktop, so they run as blocking work.

asio::awaitable<Reply<std::vector<OutputFile>>> quest_outputs(CommandContext&,
                                                              QuestFolderArgs args) {
  co_return runtime::run_blocking([&]() -> Result<std::vector<OutputFile>> {
    KELM_TRY(const fs::path folder, tools::open_workspace(args.folder));
    return list_outputs(folder);
  });
}

asio::awaitable<Reply<OutputAction>> open_output(CommandContext& context, OpenOutputArgs args) {
  co_return runtime::run_blocking([&]() -> Result<OutputAction> {
    KELM_TRY(const fs::path folder, tools::open_workspace(args.folder));
    KELM_TRY(const OutputTarget target, output_path(folder, args.rel));
    KELM_TRY_VOID(check_reachable(folder, target, args.rel));
    const auto opened = target.action == OutputAction::kOpen
                            ? context.host.open_path(target.path.string())
                            : context.host.reveal_path(target.path.string());
    if (!opened) {
      return fail(fmt::format("could not open `{}`: {}", quoted_value(args.rel), opened.error()));
    }
    return target.action;
  });
}

asio::awaitable<Reply<void>> open_quest_folder(CommandContext& context, QuestFolderArgs args) {
  co_return runtime::run_blocking([&]() -> Result<void> {
    KELM_TRY(const fs::path folder, tools::open_workspace(args.folder));
    // A name with an extension may be taken for a document by the file manager; shown in its
    // parent it is seen as the folder it is.
    const std::string name = folder.filename().string();
    const bool has_extension = name.find('.', 1) != std::string::npos;
    Result<void> opened;
    if (has_extension) {
      opened = context.host.reveal_path(folder.string());
    } else if (const UniqueFd readable = tools::open_folder(folder); !readable) {
      opened = fail(std::generic_category().message(errno));
    } else {
      opened = context.host.open_path(folder.string());
    }
    if (!opened) return fail("could not open the folder: " + opened.error());
    return ok();
  });
}

}  // namespace

const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*) {
  static const auto shape =
      JsonRecord<RelativeTimeArgs>("struct RelativeTimeArgs").field("ms", &RelativeTimeArgs::ms);
  return shape;
}

const JsonRecord<QuestFolderArgs>& json_shape(const QuestFolderArgs*) {
  static const auto shape = JsonRecord<QuestFolderArgs>("struct QuestFolderArgs")
                                .field("folder", &QuestFolderArgs::folder);
  return shape;
}

const JsonRecord<OpenOutputArgs>& json_shape(const OpenOutputArgs*) {
  static const auto shape = JsonRecord<OpenOutputArgs>("struct OpenOutputArgs")
                                .field("folder", &OpenOutputArgs::folder)
                                .field("rel", &OpenOutputArgs::rel);
  return shape;
}

std::vector<command::Row> commands() {
  using command::async_row;
  using command::sync_row;
  return {
      sync_row<&assess_run>("assess_run", ""),
      sync_row<&relative_time>("relative_time", ""),
      sync_row<&wake_gate>("wake_gate", ""),
      async_row<&quest_outputs>("quest_outputs", ""),
      async_row<&open_output>("open_output", ""),
      async_row<&open_quest_folder>("open_quest_folder", ""),
  };
}

}  // namespace kelm::quests
