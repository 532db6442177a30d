/*
 * Connects the App object to the subsystems below it: functions here take the runtime, stores,
 * clock and limits out of it and pass callbacks that hold it by reference, so the App must outlive
 * the tasks started with it. The standing scheduler loop and the single run after a sign-in get
 * their handle and runner settings from the same two helpers, so a pass runs under the same
 * settings either way.
 */
#include "app/background.h"

#include <cstdlib>

#include "app/app.h"
#include "app/owner_addresses.h"
#include "cloud/endpoints.h"
#include "cloud/sign_in.h"
#include "harness/tool_server.h"
#include "ledger/whose_move.h"
#include "mail/index_sync.h"
#include "model/agent_paths.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "net/endpoints.h"
#include "passes/installation.h"
#include "passes/pass_bodies.h"
#include "runtime/runtime.h"
#include "scheduler/loop.h"
#include "scheduler/runner.h"
#include "store/debug_log.h"
#include "store/log_stores.h"

namespace kelm::app {

scheduler::RunnerSettings pass_runner() {
  passes::PassSteps steps;
  steps.seed_owner_aliases = [](store::Store& store) { return seed_owner_aliases_once(store); };
  return passes::runner_settings(std::move(steps));
}

void open_logging_stores(const std::filesystem::path& database) {
  // Calls to the maker's hosts (both environments, and test redirects) are logged redacted.
  store::set_maker_hosts(store::MakerHosts(net::maker_host_names()));
  // The host list is set before the logs open, so it is already in place for the first call
  // recorded.
  store::open_debug_log(database);
  store::open_usage_log(database);
}

void mcp_start(App& app) {
  // The index is passed as a callable and looked up when it is asked for, while the address of
  // auth is taken once, here.
  harness::mcp_start(app.runtime(), harness::McpAppHandle{[&app] { return app.index(); }, &app.auth()});
}

void apply_saved_agent_paths(store::Store& store) { model::apply_saved_cli_overrides(store); }

void seed_owner_aliases_at_start(store::Store& store) {
  auto seeded = seed_owner_aliases_once(store);
  if (!seeded || !*seeded) return;
  auto addresses = owner_address_set(store);
  if (!addresses) return;
  // The result is not needed here: the next filing pass re-derives whose move again anyway.
  (void)ledger::rederive_ball_in_court(store, normalise_addresses(std::move(*addresses)));
}

boost::asio::awaitable<void> run_index_sync(App& app) {
  // Named before it is awaited: g++ 12 destroys temporaries inside a co_await twice.
  auto run = mail::run_index_sync(
      app.index(), app.auth(),
      [&app](std::string_view event, const mail::IndexSynced& payload) {
        app.emit(event, write_json(payload));
      },
      passes::cloud_run_hooks());
  co_await std::move(run);
}

namespace {

scheduler::PassHandle pass_handle(App& app) {
  // The initialisers go by position and must keep the order of PassHandle's fields. Whether a
  // window exists is asked through a callable, so the answer belongs to the moment of asking.
  return scheduler::PassHandle{
      app.runtime(),
      app.host(),
      app.auth(),
      app.index(),
      [&app](std::string_view event, const command::Json& payload) { app.emit(event, payload); },
      [&app] { return app.host().has_window(); },
      app.log_stores(),
      app.clock(),
      app.limits};
}

}  // namespace

boost::asio::awaitable<void> scheduler_loop(App& app) {
  scheduler::LoopSettings settings;
  settings.runner = pass_runner();
  // Named first for the same reason as in run_index_sync.
  auto loop = scheduler::scheduler_loop(pass_handle(app), std::move(settings));
  co_await std::move(loop);
}

boost::asio::awaitable<void> ensure_local_model_task(std::string base_url) {
  co_await model::ensure_local_model_task(std::move(base_url));
}

std::string ollama_base_url() { return model::ollama_base_url(); }

boost::asio::awaitable<void> complete_sign_in(App& app, std::vector<std::string> urls) {
  // The follow-up pass is spawned as a task of its own, not awaited, so the sign-in does not wait
  // for it to end.
  co_await cloud::complete_sign_in(
      app.auth(), std::move(urls), [&app](std::string_view event, const command::Json& payload) { app.emit(event, payload); },
      [&app] { app.runtime().spawn("run_pass_after_sign_in", run_pass_after_sign_in(app)); });
}

boost::asio::awaitable<void> run_pass_after_sign_in(App& app) {
  // A local of this coroutine, so it stays alive in the frame until the awaited run has finished.
  auto handle = pass_handle(app);
  auto run = scheduler::run_pass(handle, store::Pass::kGensync, pass_runner());
  (void)co_await std::move(run);
}

}  // namespace kelm::app
