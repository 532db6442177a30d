#include "scheduler/loop.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud_brief.h"
#include "core/json_reader.h"
#include "core/trouble.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "model/budget.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "model/settings.h"
#include "netlog/http.h"
#include "runtime/heaps.h"
#include "runtime/runtime.h"
#include "store/facts.h"
#include "store/housekeeping.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/usage_queries.h"

namespace kelm::scheduler {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kBriefOpensAt{21600};
constexpr std::chrono::minutes kBriefRetry{20};
constexpr std::chrono::seconds kUnloadTimeout{5};

store::Store* open_store(PassHandle& handle) {
  if (!handle.index) return nullptr;
  auto store = handle.index->get();
  return store ? &store->get() : nullptr;
}

bool is_model_pass(Pass pass) {
  switch (pass) {
    case Pass::kSummarise:
    case Pass::kTriage:
    case Pass::kVerify:
    case Pass::kEras:
    case Pass::kPrepare:
    case Pass::kBrief: return true;
    case Pass::kMail:
    case Pass::kAge:
    case Pass::kChain:
    case Pass::kGensync:
    case Pass::kNotify:
    case Pass::kQuest: return false;
  }
  return false;
}

// Waits d, or ends early once a pass has been made due meanwhile (a new mailbox's first mail), so
// that it runs in the coming second rather than at the end of the pause.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kLook{500};
  const std::uint64_t seen = store::passes_reopened();
  const auto end = std::chrono::steady_clock::now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto left = d; left > std::chrono::milliseconds::zero();
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           end - std::chrono::steady_clock::now())) {
    timer.expires_after(std::min(left, kLook));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (store::passes_reopened() != seen) co_return;
  }
}

std::optional<TimePoint> stored_instant(store::Store& store, const std::string& key) {
  auto value = store::load_setting(store, key);
  if (!value || !*value) return std::nullopt;
  auto at = parse_rfc3339(**value);
  if (!at) return std::nullopt;
  return *at;
}

bool setting_is(store::Store& store, const std::string& key, std::string_view want) {
  auto value = store::load_setting(store, key);
  return value && *value && **value == want;
}

model::WorkList chain_instants(store::Store& store, Pass pass) {
  return [&store, pass]() -> Result<std::vector<std::optional<std::string>>> {
    KELM_TRY(auto chains, pass == Pass::kSummarise ? index::chains_to_summarise(store, 20)
                                                   : index::chains_to_extract(store, 12));
    std::vector<std::optional<std::string>> instants;
    for (auto& chain : chains) instants.push_back(std::move(chain.last_message_at));
    return instants;
  };
}

// The model listing and unloading, only after background reading stopped and only when nobody
// else has used the local model server since.
asio::awaitable<void> maybe_unload(PassHandle& handle, const LoopSettings& settings) {
  store::Store* store = open_store(handle);
  if (!store) co_return;
  const auto snapshot = model::background_reading_snapshot();
  if (!snapshot.model_pass_mark || snapshot.last_hold_resting) co_return;
  if (snapshot.last_model_pass_at && store::ollama_called_since(*store, *snapshot.last_model_pass_at)) {
    model::clear_model_pass_mark();
    co_return;
  }
  const std::string base = model::ollama_base_url();
  if (!model::is_local_endpoint(base)) {
    model::clear_model_pass_mark();
    co_return;
  }
  if (settings.unload_models) {
    co_await settings.unload_models(handle);
  } else {
    co_await unload_managed_models(base);
  }
  model::clear_model_pass_mark();
}

// A model pass whose last run failed waits out its interval, or 20 minutes for the brief. Most
// often what failed them is the local model server not being there yet, so its arrival makes
// every failed one due at once instead.
bool model_pass_failed(store::Store& store) {
  for (Pass pass : store::kWalkingOrder) {
    const std::string ok_key = store::pass_ok_key(store::pass_row(pass).key);
    if (is_model_pass(pass) && setting_is(store, ok_key, "0")) return true;
  }
  return false;
}

asio::awaitable<bool> local_reader_ready() {
  // Asked at every cycle while a model pass has failed: kept out of the debug-call log, which it
  // would otherwise fill with a row every half minute.
  auto names = co_await model::fetch_local_model_names(
      model::ollama_base_url(), std::chrono::seconds(2), model::CallLog::kUnrecorded);
  co_return names && model::pick_reading_model(*names).has_value();
}

// Asked only while a model pass has failed, so a server that is simply there costs nothing. The
// server counts as arrived when it is there with a reading model and was not at the last asking
// (nor before it, in this process): then each failed model pass is forgotten once, and a pass
// that fails again with the server there keeps its interval.
asio::awaitable<void> reopen_when_reader_arrives(PassHandle& handle, const LoopSettings& settings,
                                                 bool& reader_there) {
  store::Store* store = open_store(handle);
  if (!store || !model_pass_failed(*store)) co_return;
  bool ready = false;
  if (settings.reader_ready) {
    ready = co_await settings.reader_ready();
  } else {
    ready = co_await local_reader_ready();
  }
  const bool arrived = ready && !reader_there;
  reader_there = ready;
  if (!arrived) co_return;
  for (Pass pass : store::kWalkingOrder) {
    if (!is_model_pass(pass)) continue;
    // A pass that could not be reopened runs at its interval, as it would have anyway.
    (void)store::reopen_pass(*store, store::pass_row(pass).key, store::PassReopen::kWhenFailed);
  }
}

}  // namespace

std::optional<bool> pass_due(store::Store& store, Pass pass, TimePoint now,
                             const model::PowerSource& power) {
  const std::string key(store::pass_row(pass).key);
  auto at_text = store::load_setting(store, store::pass_at_key(key));
  if (!at_text) return std::nullopt;
  if (!*at_text) return true;
  auto at = parse_rfc3339(**at_text);
  if (!at) return true;
  std::chrono::seconds interval(store::pass_row(pass).every_seconds);
  auto more = store::pass_wants_more(store, key);
  if (more && *more) {
    interval = kMoreInterval;
  } else if (pass == Pass::kMail && index::any_body_missing(store) &&
             !power.on_battery()) {
    interval = kFastMailInterval;
  }
  // A last run after now means the clock was set back since: the pass is due rather than held
  // back until the clock reaches that run again.
  if (*at > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at) >= interval;
}

constexpr std::string_view kStoredBrief =
    "SELECT data FROM generated_docs WHERE kind = 'brief' AND id = ?1";

// Today's brief as stored, when it was written by this program's brief writer. A failed or
// unreadable read counts as none.
std::optional<cloud::BriefData> current_brief(store::Store& store, std::string_view date) {
  auto lock = store::lock_store(store);
  if (!lock) return std::nullopt;
  auto statement = (*lock)->prepare(kStoredBrief);
  if (!statement || !statement->bind(1, date)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto brief = cloud::read_brief_data(statement->text(0));
  if (!brief || brief->prompt_version != cloud::kBriefPromptVersion) return std::nullopt;
  return std::move(*brief);
}

// A brief written before the reading it depended on moved on (a mailbox connected, the mail read,
// the conversations read) is written again; a failed read of where the reading stands keeps it.
bool brief_outgrown(store::Store& store, const cloud::BriefData& brief, TimePoint now) {
  if (!brief.coverage) return false;
  auto before = cloud::brief_written_before(store, *brief.coverage, now);
  return before && before->has_value();
}

bool brief_due(store::Store& store, TimePoint now) {
  if (std::chrono::seconds(local_seconds_of_day(now)) < kBriefOpensAt) return false;
  const auto written = current_brief(store, local_day(now));
  if (setting_is(store, std::string(store::kBriefSettledFor), local_day(now))) return false;
  if (setting_is(store, store::pass_more_key("mail"), "1")) return false;
  if (auto retry = stored_instant(store, std::string(store::kBriefRetryAfter)); retry && *retry > now) {
    return false;
  }
  if (auto last = stored_instant(store, store::pass_at_key("brief"));
      last && *last <= now && setting_is(store, store::pass_ok_key("brief"), "0") &&
      std::chrono::duration_cast<std::chrono::minutes>(now - *last) < kBriefRetry) {
    return false;
  }
  // Last, since it counts what is left to read.
  return !written || brief_outgrown(store, *written, now);
}

GateVerdict pass_gate(PassHandle& handle, Pass pass, const model::PowerSource& power) {
  store::Store* store = open_store(handle);
  int pass_class = store::pass_row(pass).budget_class;
  if (pass == Pass::kBrief && store &&
      model::route_for_action(*store, model::Action::kBrief) != model::Route::kLocal) {
    pass_class = 0;
  }
  if (pass_class == 0 || !store) return {};
  model::WorkList work;
  if (pass == Pass::kSummarise || pass == Pass::kTriage) work = chain_instants(*store, pass);
  const auto gate = model::may_read_in_background(*store, store::pass_row(pass).key, pass_class,
                                                  work, power, handle.clock);
  switch (gate.kind) {
    case model::ReadingGate::Kind::kRun: return {};
    case model::ReadingGate::Kind::kRunFreshOnly: return {GateVerdict::Kind::kBudgeted, gate.fresh};
    case model::ReadingGate::Kind::kHold: return {GateVerdict::Kind::kSkip, 0};
  }
  return {GateVerdict::Kind::kSkip, 0};
}

void hourly_maintenance(PassHandle& handle) {
  store::Store* store = open_store(handle);
  if (!store) return;
  auto pruned = store::prune_store(*store, handle.clock);
  if (!pruned) {
    store::log_fact(*store, store::FactEvent::kCommandFailed, trouble_class(pruned.error()), 0);
  }
}

asio::awaitable<void> unload_managed_models(std::string base_url) {
  net::HttpRequest list;
  list.url = base_url + "/api/ps";
  list.connect_timeout = kUnloadTimeout;
  list.total_timeout = kUnloadTimeout;
  auto listed = co_await netlog::send_logged(std::move(list));
  if (!listed || listed->status < 200 || listed->status >= 300) co_return;
  auto read = read_json_text<nlohmann::json>(listed->body);
  if (!read || !read->is_object()) co_return;
  const nlohmann::json answer = std::move(*read);
  auto models = answer.find("models");
  if (models == answer.end() || !models->is_array()) co_return;
  std::vector<std::string> names;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    if (model::is_managed_local_model(name->get<std::string>())) names.push_back(*name);
  }
  for (const auto& name : names) {
    net::HttpRequest unload;
    unload.method = "POST";
    unload.url = base_url + "/api/generate";
    unload.headers.push_back({"Content-Type", "application/json"});
    unload.body = nlohmann::json{{"model", name}, {"keep_alive", 0}}.dump();
    unload.connect_timeout = kUnloadTimeout;
    unload.total_timeout = kUnloadTimeout;
    (void)co_await netlog::send_logged(std::move(unload));
  }
}

asio::awaitable<void> scheduler_loop(PassHandle handle, LoopSettings settings) {
  if (!settings.clock.wall) settings.clock.wall = [&clock = handle.clock] { return clock.now(); };
  if (!settings.clock.monotonic) settings.clock.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!settings.clock.sleep) settings.clock.sleep = &timer_sleep;
  if (!settings.power) settings.power = &model::power_source;
  std::optional<std::chrono::steady_clock::time_point> last_maintenance;

  co_await settings.clock.sleep(kStartDelay);
  bool reader_there = false;
  while (!settings.keep_going || settings.keep_going()) {
    co_await reopen_when_reader_arrives(handle, settings, reader_there);
    bool model_work = false;
    for (Pass pass : store::kWalkingOrder) {
      if (pass == Pass::kChain && !(handle.has_window && handle.has_window())) continue;
      store::Store* store = open_store(handle);
      if (!store) continue;
      const TimePoint at = settings.clock.wall();
      const model::PowerSource power = settings.power();
      if (pass == Pass::kBrief) {
        if (!brief_due(*store, at)) continue;
      } else {
        auto due = pass_due(*store, pass, at, power);
        if (!due || !*due) continue;
      }
      const GateVerdict gate = pass_gate(handle, pass, power);
      if (gate.kind == GateVerdict::Kind::kSkip) continue;
      // Two statements: g++ 12 miscompiles a co_await in each arm of a conditional expression.
      PassOutcome outcome;
      if (gate.kind == GateVerdict::Kind::kBudgeted) {
        outcome = co_await run_budgeted_pass(handle, pass, gate.allowance, settings.runner);
      } else {
        outcome = co_await run_pass(handle, pass, settings.runner);
      }
      if (is_model_pass(pass)) {
        model_work = true;
        model::note_model_pass(store::pass_row(pass).key, store::pass_row(pass).budget_class == 1,
                               outcome.ok, outcome.more, handle.clock);
      }
    }
    if (!model_work) co_await maybe_unload(handle, settings);
    const auto mono = settings.clock.monotonic();
    if (!last_maintenance || mono - *last_maintenance >= kMaintenanceEvery) {
      hourly_maintenance(handle);
      last_maintenance = mono;
    }
    // What the cycle's passes allocated and freed again would otherwise stay in the heaps until
    // some later work reuses it, and the program's resident memory would be the most that any
    // cycle ever needed rather than what it holds.
    runtime::run_blocking([] { runtime::trim_heaps(); });
    co_await settings.clock.sleep(kCyclePause);
  }
}

}  // namespace kelm::scheduler
