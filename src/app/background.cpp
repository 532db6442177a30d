#include "app/background.h"

#include <cstdlib>

#include "model/agent_paths.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "app/app.h"
#include "app/owner_addresses.h"
#include "cloud/endpoints.h"
#include "cloud/sign_in.h"
#include "runtime/runtime.h"
#include "ledger/whose_move.h"
#include "mail/index_sync.h"
#include "store/debug_log.h"
#include "store/log_stores.h"

namespace kelm::app {

void open_logging_stores(const std::filesystem::path& database) {
  // Calls to the maker's hosts (both environments, and test redirects) are logged redacted.
  store::set_maker_hosts(store::MakerHosts(cloud::maker_host_names()));
  store::open_debug_log(database);
  store::open_usage_log(database);
}

void mcp_start(App&) {}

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
  // TODO: the chief-of-staff steps (agents) and the trace export (model) join the pass here.
  co_await mail::run_index_sync(app.index(), app.auth(),
                                [&app](std::string_view event, const mail::IndexSynced& payload) {
                                  app.emit(event, write_json(payload));
                                });
}

boost::asio::awaitable<void> scheduler_loop(App&) { co_return; }

boost::asio::awaitable<void> ensure_local_model_task(std::string base_url) {
  co_await model::ensure_local_model_task(std::move(base_url));
}

std::string ollama_base_url() { return model::ollama_base_url(); }

boost::asio::awaitable<void> complete_sign_in(App& app, std::vector<std::string> urls) {
  co_await cloud::complete_sign_in(
      app.auth(), std::move(urls), [&app](std::string_view event, const command::Json& payload) { app.emit(event, payload); },
      [&app] { app.runtime().spawn("run_pass_after_sign_in", run_pass_after_sign_in(app)); });
}

boost::asio::awaitable<void> run_pass_after_sign_in(App&) { co_return; }

}  // namespace kelm::app
