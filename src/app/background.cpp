#include "app/background.h"

#include <cstdlib>

#include "agents/chief_of_staff.h"
#include "app/app.h"
#include "app/owner_addresses.h"
#include "app/setup.h"
#include "brief/brief_pass.h"
#include "brief/eras_pass.h"
#include "brief/prepare_pass.h"
#include "cloud/endpoints.h"
#include "cloud/sign_in.h"
#include "filing/filing_pass.h"
#include "harness/tool_server.h"
#include "scheduler/jobs.h"
#include "ledger/whose_move.h"
#include "mail/index_sync.h"
#include "mail/mail_pass.h"
#include "model/agent_paths.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "model/telemetry.h"
#include "quests/quest_runner.h"
#include "quests/quest_start.h"
#include "runtime/runtime.h"
#include "scheduler/loop.h"
#include "scheduler/runner.h"
#include "store/debug_log.h"
#include "store/log_stores.h"

namespace kelm::app {

void install_agent_steps() {
  mail::AgentSteps steps;
  steps.ensure_local_account = &agents::ensure_local_account;
  steps.rehome_local_account = &agents::rehome_local_account;
  steps.seed_chief_of_staff = &agents::seed_chief_of_staff;
  mail::set_agent_steps(steps);

  // `session` answers who is signed in whatever these steps meet: their results are dropped.
  cloud::LocalAccountHooks session;
  session.ensure_local_account = [](store::Store& store, std::string_view account) {
    (void)agents::ensure_local_account(store, account);
  };
  session.rehome_local_account = [](store::Store& store, std::string_view account) {
    (void)agents::rehome_local_account(store, account);
  };
  session.seed_chief_of_staff = [](store::Store& store, std::string_view account) {
    (void)agents::seed_chief_of_staff(store, account);
  };
  cloud::set_session_agent_hooks(std::move(session));

  scheduler::FilingSteps filing;
  filing.settle = [](store::Store& store) {
    return filing::settle_owner_addresses(store, [](store::Store& s) { return seed_owner_aliases_once(s); });
  };
  filing.file = [](scheduler::PassHandle& handle, store::Store& store, std::vector<std::string> owners,
                   store::PassOutcome triage) -> boost::asio::awaitable<store::PassOutcome> {
    filing::TaskList tasks(handle.auth);
    co_return co_await filing::file_after_triage(store, tasks, std::move(owners), std::move(triage));
  };
  scheduler::set_filing_steps(std::move(filing));

  scheduler::BriefSteps brief;
  brief.eras = [](scheduler::PassHandle& handle) -> boost::asio::awaitable<store::PassOutcome> {
    std::string base_url = model::ollama_base_url();
    auto run = brief::run_eras_pass(*handle.index, std::move(base_url), &handle.auth);
    co_return co_await std::move(run);
  };
  brief.prepare = [](scheduler::PassHandle& handle) -> boost::asio::awaitable<store::PassOutcome> {
    std::string base_url = model::ollama_base_url();
    auto run = brief::run_prepare_pass(*handle.index, std::move(base_url), &handle.auth);
    co_return co_await std::move(run);
  };
  brief.brief = [](scheduler::PassHandle& handle) -> boost::asio::awaitable<store::PassOutcome> {
    auto run = brief::run_brief_job(*handle.index, handle.auth, model::ollama_base_url());
    co_return co_await std::move(run);
  };
  scheduler::set_brief_steps(std::move(brief));

  scheduler::set_quest_step(&quests::start_due_quest);
  quests::set_program_folder(data_folder());
}

void open_logging_stores(const std::filesystem::path& database) {
  // Calls to the maker's hosts (both environments, and test redirects) are logged redacted.
  store::set_maker_hosts(store::MakerHosts(cloud::maker_host_names()));
  store::open_debug_log(database);
  store::open_usage_log(database);
}

void mcp_start(App& app) {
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

boost::asio::awaitable<void> export_traces_after_pass(store::Store& store) {
  // What the export reports never changes the pass that ran it.
  (void)co_await model::export_traces(store);
}

boost::asio::awaitable<void> run_index_sync(App& app) {
  // The trace export comes from the one set at start (set_trace_export).
  mail::CloudRunHooks hooks;
  hooks.pass.rehome_local_account = &agents::rehome_local_account;
  hooks.pass.seed_chief_of_staff = &agents::seed_chief_of_staff;
  co_await mail::run_index_sync(
      app.index(), app.auth(),
      [&app](std::string_view event, const mail::IndexSynced& payload) {
        app.emit(event, write_json(payload));
      },
      std::move(hooks));
}

namespace {

scheduler::PassHandle pass_handle(App& app) {
  return scheduler::PassHandle{app.runtime(), app.host(), app.auth(), app.index(),
                               [&app](std::string_view event, const command::Json& payload) {
                                 app.emit(event, payload);
                               },
                               [&app] { return app.host().has_window(); }};
}

}  // namespace

boost::asio::awaitable<void> scheduler_loop(App& app) {
  co_await scheduler::scheduler_loop(pass_handle(app));
}

boost::asio::awaitable<void> ensure_local_model_task(std::string base_url) {
  co_await model::ensure_local_model_task(std::move(base_url));
}

std::string ollama_base_url() { return model::ollama_base_url(); }

boost::asio::awaitable<void> complete_sign_in(App& app, std::vector<std::string> urls) {
  co_await cloud::complete_sign_in(
      app.auth(), std::move(urls), [&app](std::string_view event, const command::Json& payload) { app.emit(event, payload); },
      [&app] { app.runtime().spawn("run_pass_after_sign_in", run_pass_after_sign_in(app)); });
}

boost::asio::awaitable<void> run_pass_after_sign_in(App& app) {
  auto handle = pass_handle(app);
  (void)co_await scheduler::run_pass(handle, store::Pass::kGensync);
}

}  // namespace kelm::app
