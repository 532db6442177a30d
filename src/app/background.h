#pragma once
// The entry points the setup step starts. Those marked TODO belong to subsystems that have not
// arrived yet and return at once (or end at once when awaited) until their owner replaces them:
// the tool server (harness), the scheduler loop (scheduler),
// and the pass after a sign-in (scheduler).

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kelm::store {
class Store;
}

namespace kelm::app {

class App;

// The debug-call log and usage accounting connections; a failure leaves that slot empty.
void open_logging_stores(const std::filesystem::path& database);
// TODO: the local tool server (harness).
void mcp_start(App& app);
// The saved claude_bin / codex_bin settings become the agents' path overrides.
void apply_saved_agent_paths(store::Store& store);
// seed_owner_aliases_once and, only when it seeded now, the owner's normalised addresses for
// re-deriving every obligation's side. TODO: rederive_ball_in_court (ledger).
void seed_owner_aliases_at_start(store::Store& store);

// The start-up catch-up of the cloud mailbox.
boost::asio::awaitable<void> run_index_sync(App& app);
// TODO: the scheduler loop (scheduler).
boost::asio::awaitable<void> scheduler_loop(App& app);
// The local model server's preparation: starts the server when it is installed here and down,
// then pulls the reading model unless it is there; never installs.
boost::asio::awaitable<void> ensure_local_model_task(std::string base_url);
// The local model server's base address (model::ollama_base_url).
std::string ollama_base_url();
// The browser sign-in's return: finishes each callback URL and, after a success, starts one run
// of the pass that follows a sign-in.
boost::asio::awaitable<void> complete_sign_in(App& app, std::vector<std::string> urls);
// TODO: one run of the `gensync` pass through the pass runner (scheduler).
boost::asio::awaitable<void> run_pass_after_sign_in(App& app);

}  // namespace kelm::app
