#include "quests/quest_runner.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "core/time.h"
#include "harness/cli_prompt.h"
#include "model/cli_agents.h"
#include "model/settings.h"
#include "model/usage.h"
#include "quests/quest_cli.h"
#include "quests/quest_folder.h"
#include "quests/quest_run_texts.h"
#include "quests/quest_store.h"
#include "quests/running_quests.h"
#include "runtime/runtime.h"
#include "scheduler/focus_hours.h"
#include "scheduler/notifications.h"
#include "store/log_stores.h"
#include "store/store.h"

namespace kelm::quests {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using scheduler::PassHandle;
using store::PassOutcome;

constexpr std::size_t kNoticeBodyChars = 240;

store::Store* open_store(PassHandle& handle) {
  if (!handle.index) return nullptr;
  auto store = handle.index->get();
  return store ? &store->get() : nullptr;
}

void emit_quest(PassHandle& handle, const std::string& id) {
  if (handle.emit) handle.emit(kQuestEvent, command::Json(id));
}

model::Provider quest_provider(store::Store& store) {
  const model::Route route = model::route_for_action(store, model::Action::kQuests);
  return model::provider_of(route).value_or(model::Provider::kClaude);
}

// What one run task shares with the agent's output reader and with whoever aborts the run.
struct RunState {
  std::atomic<bool> aborted{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> closed{false};  // the program's end stopped the agent
  std::mutex mutex;
  std::string reply;                 // every token text, in the order received
  std::optional<std::string> error;  // the last error event's message
};

// Forgets the run task however the task ends; after an abort the entry is gone already. A run
// forgets itself before it tells the page, so that the page's read sees the quest no longer live.
struct TaskGuard {
  explicit TaskGuard(std::string quest) : id(std::move(quest)) {}
  std::string id;
  bool held = true;
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() { forget(); }
  void forget() {
    if (held) forget_quest_task(id);
    held = false;
  }
};

// The text at data/KEY of an event, when it is a string.
std::optional<std::string> event_text(const model::RunEvent& event, std::string_view key) {
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return std::nullopt;
  const auto value = data->find(key);
  if (value == data->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void take_event(RunState& state, const model::RunEvent& event) {
  const auto name = event.find("event");
  if (name == event.end() || !name->is_string()) return;
  std::lock_guard hold(state.mutex);
  if (*name == "token") {
    if (auto text = event_text(event, "text")) state.reply += *text;
  } else if (*name == "error") {
    state.error = event_text(event, "message").value_or("Claude failed");
  }
}

QuestOutcome failed(std::string text) {
  return {.kind = QuestOutcome::Kind::kFailed, .baton = {}, .error = std::move(text)};
}

// What a run ended by the program's end says: its transcript and the excerpt carry what the agent
// had written by then.
QuestOutcome stopped_at_close() {
  return {.kind = QuestOutcome::Kind::kStopped,
          .baton = {},
          .error = "Kelm was closed during this run and stopped the agent; the next run goes on "
                   "from the last hand-over."};
}

// At most this many due quests are set aside in one pass for want of their agent; any more wait
// for the next pass.
constexpr std::int64_t kHeldAtOnce = 100;

// Why no quest can start on this computer while its command-line agent is missing, as the quest
// itself says it: what is missing, what to install or choose instead, and that Resume tries again.
std::string unstartable_reason(model::Provider provider) {
  const bool claude = provider == model::Provider::kClaude;
  const std::string cli = claude ? "Claude CLI" : "Codex CLI";
  const std::string other = claude ? "OpenAI" : "Claude";
  constexpr std::string_view kThen = "; then press Resume.";
  if (auto problem = claude ? model::check_claude_bin() : model::check_codex_bin()) {
    return "Kelm cannot start this quest. " + *problem + ". Fix it in Integrations \u203a AI" +
           std::string(kThen);
  }
  const std::string install =
      claude ? "npm i -g @anthropic-ai/claude-code" : "npm i -g @openai/codex";
  return "Kelm cannot start this quest: quests run in the " + cli +
         ", and it is not installed on this computer. Install it (" + install + "), or choose " +
         other + " for quests in Integrations \u203a AI" + std::string(kThen);
}

// Every due quest waits for the founder with the reason, instead of looking busy while no run can
// start; each change is told to the page.
void hold_due_quests(PassHandle& handle, store::Store& store, const std::string& at,
                     const std::string& until, const std::string& reason) {
  auto due = runtime::run_blocking([&] { return due_quests(store, at, kHeldAtOnce, until); });
  if (!due) return;
  for (const Quest& quest : *due) {
    auto held =
        runtime::run_blocking([&] { return hold_unstartable_quest(store, quest.id, reason, at); });
    if (held && *held) emit_quest(handle, quest.id);
  }
}

std::string run_limit_failure() {
  return "the run passed its " + short_duration(std::chrono::milliseconds(kQuestRunLimit).count()) +
         " limit";
}

asio::awaitable<void> run_quest(PassHandle handle, std::string id, Quest quest,
                                std::shared_ptr<RunState> state) {
  TaskGuard guard{id};
  store::Store* store = open_store(handle);
  if (!store) {
    guard.forget();
    emit_quest(handle, id);
    co_return;
  }
  const model::Provider provider =
      runtime::run_blocking([store] { return quest_provider(*store); });
  std::optional<std::string> model = runtime::run_blocking(
      [store] { return model::model_for_action(*store, model::Action::kQuests); });
  const QuestStatus status_at_start = quest.status;
  const std::string started = quest_instant(handle.clock.now());
  const auto clock = std::chrono::steady_clock::now();
  const fs::path folder(quest.folder);

  QuestOutcome outcome;
  // Kept open for the run: the agent is started in this very folder.
  auto reached = runtime::run_blocking(
      [&] { return reach_quest_folder(folder, tools::MissingFolders::kRefuse); });
  if (!reached) {
    outcome = failed(reached.error());
  } else {
    std::vector<agents::ChatMessage> messages = {{"system", quest_system_prompt(quest)},
                                                 {"user", quest_prompt(quest)}};
    if (auto handover = quest_handover(quest)) {
      messages.push_back({std::string(harness::kPreviousRunRole), std::move(*handover)});
    }
    harness::CliEventSink sink = [state](const model::RunEvent& event) {
      take_event(*state, event);
    };
    const auto deadline =
        std::chrono::steady_clock::now() + handle.limits.quest_run.value_or(kQuestRunLimit);
    platform::StopCheck stop = [state, deadline] {
      if (state->aborted.load()) return true;
      if (quests_closing()) {
        state->closed.store(true);
        return true;
      }
      if (std::chrono::steady_clock::now() < deadline) return false;
      state->timed_out.store(true);
      return true;
    };
    auto agent_run = run_quest_cli(provider, std::move(model), std::move(messages), folder,
                                   reached->fd.get(), std::move(sink), std::move(stop));
    Result<void> called = co_await std::move(agent_run);
    if (state->aborted.load()) co_return;
    std::lock_guard hold(state->mutex);
    if (state->closed.load()) {
      outcome = stopped_at_close();
    } else if (state->timed_out.load()) {
      outcome = failed(run_limit_failure());
    } else if (!called) {
      outcome = failed(called.error());
    } else if (state->error) {
      outcome = failed(*state->error);
    } else {
      outcome = parse_quest_reply(state->reply);
    }
  }
  std::string reply;
  {
    std::lock_guard hold(state->mutex);
    reply = state->reply;
  }
  const std::string finished = quest_instant(handle.clock.now());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - clock);

  FinishedRun run{.started_at = started,
                  .finished_at = finished,
                  .ms = static_cast<std::uint64_t>(took.count()),
                  .outcome = outcome,
                  .excerpt = quest_excerpt(reply, outcome)};
  // A transcript that cannot be written leaves the run recorded without it.
  (void)runtime::run_blocking(
      [&] { return write_run_transcript(folder, quest.runs + 1, started, outcome, reply); });
  if (state->aborted.load()) co_return;
  // A run that is not recorded keeps its lease until the lease runs out; it is then run again.
  auto recorded = runtime::run_blocking([&] { return record_run(*store, id, run); });
  guard.forget();
  if (recorded && *recorded && status_at_start == QuestStatus::kRunning &&
      (*recorded)->status != QuestStatus::kRunning) {
    quest_notice(handle, **recorded);
  }
  emit_quest(handle, id);
}

}  // namespace

PassOutcome start_due_quest(PassHandle& handle) {
  if (quests_closing()) return {"Kelm is closing, so no quest run starts", true, false};
  if (any_quest_task()) return {"a quest is already running", true, false};
  store::Store* store = open_store(handle);
  if (!store) return {"no index", false, false};
  const std::string at = quest_instant(handle.clock.now());
  const std::string until = next_run_at(at, kQuestLease);
  auto due = runtime::run_blocking([&] { return due_quests(*store, at, 1, until); });
  if (!due) return {"could not read quests: " + due.error(), false, false};
  if (due->empty()) return {"no quest is due", true, false};
  Quest quest = std::move(due->front());

  const model::Provider provider =
      runtime::run_blocking([store] { return quest_provider(*store); });
  const bool claude = provider == model::Provider::kClaude;
  const std::string name(model::provider_label(provider));
  const model::Flavour flavour =
      runtime::run_blocking([&] { return model::provider_flavour(store, provider); });
  if (flavour == model::Flavour::kApi) {
    return {"a quest is due, but quests need a CLI and " + name + " is set to its API key", false,
            false};
  }
  const auto agent = runtime::run_blocking(
      [claude] { return claude ? model::find_claude_cli() : model::find_codex_cli(); });
  if (!agent) {
    const std::string reason = runtime::run_blocking([&] { return unstartable_reason(provider); });
    hold_due_quests(handle, *store, at, until, reason);
    return {std::string("a quest is due but the ") + (claude ? "Claude CLI" : "Codex CLI") +
                " is not installed",
            false, false};
  }
  const auto capped = runtime::run_blocking([provider, &logs = handle.log_stores] {
    return model::check_daily_cap(logs.usage_log(), provider);
  });
  if (capped) return {"a quest is due, but " + *capped, false, false};

  auto leased = runtime::run_blocking([&] { return lease_quest(*store, quest.id, at, until); });
  if (!leased || !*leased) return {"a quest was due but another run took it", true, false};

  auto state = std::make_shared<RunState>();
  const std::string id = quest.id;
  const std::string title = quest.title;
  // Registered before the task exists, so the task's own removal always comes after it.
  register_quest_task(id, [state] { state->aborted.store(true); });
  handle.runtime.spawn("run_quest", run_quest(handle, id, std::move(quest), state));
  emit_quest(handle, id);
  return {"started a run of \u201c" + title + "\u201d", true, false};
}

std::optional<QuestNotice> quest_notice_of(const Quest& quest) {
  QuestNotice notice;
  notice.kind = "quest";
  notice.target = "quest:" + quest.id;
  if (quest.status == QuestStatus::kStuck) {
    notice.title = "Quest needs you: " + quest.title;
    notice.body = quest.reason.value_or("");
    notice.urgent = true;
    notice.why = "A quest you started stopped and is waiting for you.";
  } else if (quest.status == QuestStatus::kDone) {
    notice.title = "Quest done: " + quest.title;
    notice.body = quest.baton ? quest.baton->did : "";
    notice.urgent = false;
    notice.why = "A quest you started finished.";
  } else {
    return std::nullopt;
  }
  notice.body = cut_chars(notice.body, kNoticeBodyChars);
  return notice;
}

void quest_notice(PassHandle& handle, const Quest& quest) {
  auto notice = quest_notice_of(quest);
  if (!notice) return;
  if (handle.emit) handle.emit(kQuestNoticeEvent, write_json(*notice));
  store::Store* store = open_store(handle);
  const scheduler::ShowToast show = scheduler::toast_through(handle);
  const scheduler::NoticeRequest request{notice->title, notice->body, notice->target,
                                         notice->why,   notice->kind, notice->urgent};
  (void)runtime::run_blocking([&] {
    return scheduler::deliver_notification(
        store, request, scheduler::local_minute_of_day(handle.clock.now()), show, handle.clock);
  });
}

}  // namespace kelm::quests
