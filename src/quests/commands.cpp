/*
 * Bodies and registration of the commands by which the page starts, reads and steers quests and
 * looks at their outputs. A call's arguments are described by a json_shape, and commands() ties
 * each name to the body that receives them. Bodies that read or change stored quests fetch the
 * store through quest_store and leave with its error when there is none. Pausing, resuming,
 * extending and stopping write first and emit the quest's id afterwards, so a listener that reads
 * on the event finds the new state. The folder commands use no store; they pass the given path
 * through quest_folder_arg before anything in it is listed or opened.
 */
#include "quests/commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agents/run_args.h"
#include "core/bounds.h"
#include "core/time.h"
#include "quests/outputs.h"
#include "quests/quest_folder.h"
#include "quests/quest_runner.h"
#include "quests/quest_start.h"
#include "quests/quest_store.h"
#include "quests/run_assessment.h"
#include "quests/running_quests.h"
#include "quests/wake_gate.h"
#include "runtime/runtime.h"
#include "scheduler/handle.h"
#include "store/store.h"
#include "tools/workspace.h"

namespace kelm::quests {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using command::CommandContext;
using command::Reply;

namespace {

// quest_runs hands this count to quest_runs_of. The page cannot choose it, since QuestIdArgs
// carries an id alone.
constexpr std::int64_t kRunsShown = 50;

// The null test turns an index that was never opened into an error the page can show, where a bare
// call would dereference null. The reference_wrapper passes on the store itself and not a copy,
// and callers bind it to a plain reference.
Result<std::reference_wrapper<store::Store>> quest_store(const CommandContext& context) {
  if (!context.index) return fail("the local index was never opened");
  return context.index->get();
}

// The id is the whole payload, so a listener has to fetch the quest to see what is new. A context
// without an emit callback skips the event silently and the command still succeeds. Call this
// after the store write, or a listener may read the old state.
void emit_quest(const CommandContext& context, const std::string& id) {
  if (context.emit) context.emit(kQuestEvent, command::Json(id));
}

// This body and the next two are plain functions, not coroutines: they touch neither the context
// nor the store, which is why commands() can register them with sync_row.
Reply<RunAssessment> assess_run(CommandContext&, agents::AssessRunArgs args) {
  return classify_run_outcome(args.outcome, args.previous);
}

Reply<WakeDecision> wake_gate(CommandContext&, agents::WakeGateArgs args) {
  return check_wake(args.check);
}

Reply<std::string> relative_time(CommandContext&, RelativeTimeArgs args) {
  return format_duration(args.ms);
}

// Moves the texts out of args and copies the two optional numbers. An optional the page left out
// stays empty in the request; no default is chosen here.
asio::awaitable<Reply<Quest>> quest_start(CommandContext& context, QuestStartArgs args) {
  scheduler::PassHandle handle = scheduler::handle_from(context);
  QuestStartRequest request{.account = std::move(args.account),
                            .goal = std::move(args.goal),
                            .done_when = std::move(args.done_when),
                            .budget_minutes = args.budget_minutes,
                            .max_runs = args.max_runs,
                            .workspace = std::move(args.workspace)};
  co_return start_quest(handle, request);
}

// The store is fetched before the blocking work begins, so a missing index ends the command with
// its error and no query is tried. The lambda borrows store and args by reference; args is a
// by-value parameter, so it lives in the coroutine frame. quest_get and quest_runs follow the same
// pattern.
asio::awaitable<Reply<std::vector<Quest>>> quest_list(CommandContext& context,
                                                      QuestAccountArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  co_return runtime::run_blocking([&] { return list_quests(store, args.account); });
}

// The optional in the reply lets the page tell a lookup that found no quest from one that failed.
asio::awaitable<Reply<std::optional<Quest>>> quest_get(CommandContext& context, QuestIdArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  co_return runtime::run_blocking([&] { return quest_by_id(store, args.id); });
}

asio::awaitable<Reply<std::vector<QuestRun>>> quest_runs(CommandContext& context,
                                                         QuestIdArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  co_return runtime::run_blocking([&] { return quest_runs_of(store, args.id, kRunsShown); });
}

// Unlike quest_stop, this body cancels no run. The reply is the flag set_quest_status returned,
// and the event goes out even when that flag is false; only a failed write, which leaves at
// KELM_CO_TRY, emits nothing.
asio::awaitable<Reply<bool>> quest_pause(CommandContext& context, QuestIdArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  const std::string at = quest_instant(context.clock.now());
  KELM_CO_TRY(bool changed, runtime::run_blocking([&] {
                return set_quest_status(store, args.id, QuestStatus::kPaused,
                                        std::string("Paused by you."), at);
              }));
  emit_quest(context, args.id);
  co_return changed;
}

asio::awaitable<Reply<bool>> quest_resume(CommandContext& context, QuestIdArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  const std::string at = quest_instant(context.clock.now());
  KELM_CO_TRY(bool changed, runtime::run_blocking([&] {
                // Pausing and stopping pass a sentence here as the reason; a resumed quest has
                // none to show, hence nullopt.
                return set_quest_status(store, args.id, QuestStatus::kRunning, std::nullopt, at);
              }));
  emit_quest(context, args.id);
  // Only a resume that changed something asks for a due quest to be started, and only after the
  // status is written, so that the start can find the quest running. The start's result is dropped
  // because the resume itself has already succeeded.
  if (changed) {
    scheduler::PassHandle handle = scheduler::handle_from(context);
    (void)start_due_quest(handle);
  }
  co_return changed;
}

asio::awaitable<Reply<void>> quest_extend(CommandContext& context, QuestExtendArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  const std::string at = quest_instant(context.clock.now());
  // Widened to 64 bits before multiplying: 90 minutes give 5,400,000 ms, while in 32 bits anything
  // above 71,582 minutes would wrap. The largest possible minutes value gives about 2.6e14 ms,
  // which still fits.
  const std::int64_t added_ms = std::int64_t{args.minutes} * 60000;
  KELM_CO_TRY_VOID(
      runtime::run_blocking([&] { return extend_quest(store, args.id, added_ms, args.runs, at); }));
  emit_quest(context, args.id);
  co_return Reply<void>();
}

// The cancel does not depend on the changed flag, so stopping a quest that already has the stopped
// status still asks for its run to end. Its result is ignored, since a quest may have no run under
// way.
asio::awaitable<Reply<bool>> quest_stop(CommandContext& context, QuestIdArgs args) {
  KELM_CO_TRY(store::Store & store, quest_store(context));
  const std::string at = quest_instant(context.clock.now());
  KELM_CO_TRY(bool changed, runtime::run_blocking([&] {
                return set_quest_status(store, args.id, QuestStatus::kStopped,
                                        std::string("Stopped by you."), at);
              }));
  // The status is written first: a run that reaches its record before the abort leaves the
  // quest stopped all the same.
  (void)cancel_quest_run(args.id);
  emit_quest(context, args.id);
  co_return changed;
}

// The three bodies below read the disk and may wait on the desktop, so they run as blocking work.

// The folder the page names, as open_workspace takes it. One that Kelm made for a quest (inside a
// `quests` folder) is also reached as the quest's runs reach it, so that a link put in place of
// the quests folder shows nothing of where it leads.
Result<fs::path> quest_folder_arg(const std::string& given) {
  // This call supplies the path that is returned; the check below can only turn the result into a
  // failure.
  KELM_TRY(fs::path folder, tools::open_workspace(given));
  // Normalized as text, without asking the disk, so links stay as they were named:
  // `/data/quests/old/../new` becomes `/data/quests/new`, whose parent is called `quests`.
  const fs::path named = fs::path(given).lexically_normal();
  if (named.parent_path().filename() == "quests") {
    KELM_TRY_VOID(reach_quest_folder(named, tools::MissingFolders::kRefuse));
  }
  return folder;
}

asio::awaitable<Reply<std::vector<OutputFile>>> quest_outputs(CommandContext&,
                                                              QuestFolderArgs args) {
  // The lambda spells out its return type because KELM_TRY leaves with an error while the last
  // line returns a vector, and both have to convert to one Result.
  co_return runtime::run_blocking([&]() -> Result<std::vector<OutputFile>> {
    KELM_TRY(const fs::path folder, quest_folder_arg(args.folder));
    return list_outputs(folder);
  });
}

// Turns an output's `rel` back into a path and hands it to the desktop. The order matters: `rel`
// is resolved against a checked folder, the target must be known before it can be probed, and the
// desktop is asked last. The action in the reply tells the page what happened: `report.pdf` is
// opened, `main.py` only shown in the file manager.
asio::awaitable<Reply<OutputAction>> open_output(CommandContext& context, OpenOutputArgs args) {
  co_return runtime::run_blocking([&]() -> Result<OutputAction> {
    KELM_TRY(const fs::path folder, quest_folder_arg(args.folder));
    KELM_TRY(const OutputTarget target, output_path(folder, args.rel));
    KELM_TRY_VOID(check_reachable(folder, target, args.rel));
    const auto opened = target.action == OutputAction::kOpen
                            ? context.host.open_path(target.path.string())
                            : context.host.reveal_path(target.path.string());
    if (!opened) {
      // The message names the path as the page gave it, relative to the folder, not the absolute
      // one.
      return fail(fmt::format("could not open `{}`: {}", quoted_value(args.rel), opened.error()));
    }
    return target.action;
  });
}

asio::awaitable<Reply<void>> open_quest_folder(CommandContext& context, QuestFolderArgs args) {
  co_return runtime::run_blocking([&]() -> Result<void> {
    KELM_TRY(const fs::path folder, quest_folder_arg(args.folder));
    // A name with an extension may be taken for a document by the file manager; shown in its
    // parent it is seen as the folder it is.
    const std::string name = folder.filename().string();
    // The search begins at index 1 so that a leading dot does not count: `site.v2` has its dot at
    // index 4 and is shown in its parent, while `.drafts` finds none and is opened.
    const bool has_extension = name.find('.', 1) != std::string::npos;
    Result<void> opened;
    // For a folder that is to be opened, a trial open comes first, so that an unreadable one is
    // reported with the system's reason before the desktop is asked. The descriptor serves no
    // other purpose and closes when this statement ends.
    if (has_extension) {
      opened = context.host.reveal_path(folder.string());
    } else if (const UniqueFd readable = tools::open_folder(folder); !readable) {
      // errno still holds the reason of the failed open; a call placed between the two could
      // overwrite it.
      opened = fail(std::generic_category().message(errno));
    } else {
      opened = context.host.open_path(folder.string());
    }
    if (!opened) return fail("could not open the folder: " + opened.error());
    return ok();
  });
}

}  // namespace

// The pointer parameter is never read: its type picks the overload, here and in the shapes below.
// The static is built once, on the first call, and the returned reference stays valid afterwards.
const JsonRecord<RelativeTimeArgs>& json_shape(const RelativeTimeArgs*) {
  static const auto shape =
      JsonRecord<RelativeTimeArgs>("struct RelativeTimeArgs").field("ms", &RelativeTimeArgs::ms);
  return shape;
}

// The page writes `doneWhen`, `budgetMinutes` and `maxRuns` where the members use underscores.
// These strings are the contract with the page, so changing one breaks its calls without a compile
// error.
const JsonRecord<QuestStartArgs>& json_shape(const QuestStartArgs*) {
  static const auto shape = JsonRecord<QuestStartArgs>("struct QuestStartArgs")
                                .field("account", &QuestStartArgs::account)
                                .field("goal", &QuestStartArgs::goal)
                                .field("doneWhen", &QuestStartArgs::done_when)
                                .field("budgetMinutes", &QuestStartArgs::budget_minutes)
                                .field("maxRuns", &QuestStartArgs::max_runs)
                                .field("workspace", &QuestStartArgs::workspace);
  return shape;
}

const JsonRecord<QuestAccountArgs>& json_shape(const QuestAccountArgs*) {
  static const auto shape = JsonRecord<QuestAccountArgs>("struct QuestAccountArgs")
                                .field("account", &QuestAccountArgs::account);
  return shape;
}

const JsonRecord<QuestIdArgs>& json_shape(const QuestIdArgs*) {
  static const auto shape =
      JsonRecord<QuestIdArgs>("struct QuestIdArgs").field("id", &QuestIdArgs::id);
  return shape;
}

const JsonRecord<QuestExtendArgs>& json_shape(const QuestExtendArgs*) {
  static const auto shape = JsonRecord<QuestExtendArgs>("struct QuestExtendArgs")
                                .field("id", &QuestExtendArgs::id)
                                .field("minutes", &QuestExtendArgs::minutes)
                                .field("runs", &QuestExtendArgs::runs);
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

// The second argument follows what a body touches: `index` marks the three that only read the
// store, `app` the five that start or change quests. A new body cannot be called by name until it
// has a row here, sync_row for a plain function and async_row for a coroutine.
std::vector<command::Row> commands() {
  using command::async_row;
  using command::sync_row;
  return {
      sync_row<&assess_run>("assess_run", ""),
      sync_row<&relative_time>("relative_time", ""),
      sync_row<&wake_gate>("wake_gate", ""),
      async_row<&quest_start>("quest_start", "app"),
      async_row<&quest_list>("quest_list", "index"),
      async_row<&quest_get>("quest_get", "index"),
      async_row<&quest_runs>("quest_runs", "index"),
      async_row<&quest_pause>("quest_pause", "app"),
      async_row<&quest_resume>("quest_resume", "app"),
      async_row<&quest_extend>("quest_extend", "app"),
      async_row<&quest_stop>("quest_stop", "app"),
      async_row<&quest_outputs>("quest_outputs", ""),
      async_row<&open_output>("open_output", ""),
      async_row<&open_quest_folder>("open_quest_folder", ""),
  };
}

// The payload type declared for kQuestEvent has to agree with emit_quest, which sends the bare id
// as a string.
std::vector<command::EventRow> events() {
  return {command::event_row<std::string>(kQuestEvent),
          command::event_row<QuestNotice>(kQuestNoticeEvent)};
}

}  // namespace kelm::quests
