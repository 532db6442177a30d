#pragma once
// The entry points the setup step starts.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/runner.h"

namespace kelm::store {
class Store;
}

namespace kelm::app {

class App;

// The runner's settings with the bodies of every pass (passes/), given the owner's aliases
// seeding that only the application holds: what the scheduler's loop, pass_now and the pass
// after a sign-in run through.
scheduler::RunnerSettings pass_runner();
// The debug-call log and usage accounting connections; a failure leaves that slot empty.
void open_logging_stores(const std::filesystem::path& database);
// The local tool server for the command-line agents of chat turns, bound on 127.0.0.1.
void mcp_start(App& app);
// The saved claude_bin / codex_bin settings become the agents' path overrides.
void apply_saved_agent_paths(store::Store& store);
// seed_owner_aliases_once and, only when it seeded now, whose move of every obligation re-derived
// from the owner's normalised addresses.
void seed_owner_aliases_at_start(store::Store& store);

// The start-up catch-up of the cloud mailbox.
boost::asio::awaitable<void> run_index_sync(App& app);
// The background passes, for as long as the process runs.
boost::asio::awaitable<void> scheduler_loop(App& app);
// The local model server's preparation: starts the server when it is installed here and down,
// then pulls the reading model unless it is there; never installs.
boost::asio::awaitable<void> ensure_local_model_task(std::string base_url);
// The local model server's base address (model::ollama_base_url).
std::string ollama_base_url();
// The browser sign-in's return: finishes each callback URL and, after a success, starts one run
// of the pass that follows a sign-in.
boost::asio::awaitable<void> complete_sign_in(App& app, std::vector<std::string> urls);
// One run of the `gensync` pass through the pass runner; its outcome is recorded, not returned.
boost::asio::awaitable<void> run_pass_after_sign_in(App& app);

}  // namespace kelm::app
