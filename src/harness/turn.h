#pragma once
// One agent turn of the harness's own model loop: the turn driver (`run_turn`) settles whose
// account and tier the turn acts with, offers the tools, puts the system messages in place and
// sends the closing event; the step loop (`turn_step_loop`) asks the model, runs the tools it
// calls, gives their results back and asks again, for at most nine steps. Everything the founder
// sees arrives as events on the run's sink; nothing here fails upward.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agents_table.h"
#include "harness/events.h"
#include "harness/outside_text.h"
#include "harness/stream.h"
#include "model/records.h"
#include "net/http_client.h"
#include "tools/tool_table.h"

namespace kelm::store {
class Store;
}
namespace kelm::cloud {
class AuthState;
}

namespace kelm::harness {

class RunControl;

// Steps per turn (0 to 8); tools are offered on all but the last.
inline constexpr int kTurnSteps = 9;

// What the chat command hands to a runner.
struct TurnContext {
  std::string server_address;
  std::string model;
  std::vector<agents::ChatMessage> messages;
  std::vector<std::string> scopes;
  std::optional<std::string> workspace;
  std::optional<std::string> claude_model;
  std::optional<std::string> resolved_model;
  std::optional<std::string> run_id;
  store::Store* store = nullptr;
  cloud::AuthState* auth = nullptr;
  std::optional<agents::Agent> agent;
  bool not_interactive = true;
  model::Route route = model::Route::kLocal;
};

// The fixed inputs of one step loop.
struct LoopContext {
  std::string server_address;
  std::string model;
  std::string last_user_text;
  std::shared_ptr<RunControl> control;
  net::HttpClientHandle client;
  std::optional<ProviderAccess> provider;
  tools::ToolSet tool_set;
  bool not_interactive = true;
  bool delegation_offered = false;
  bool steering_enabled = false;
  // Shared with the helpers the turn delegates to: outside text one of them took in counts for
  // all, and their questions go to the founder on the turn's own channel.
  OutsideTextGuard outside;
};

// Exactly one of: a final answer (both flags false), gave_up, or stopped.
struct TurnOutcome {
  std::optional<std::uint64_t> eval_count;
  std::optional<double> tokens_per_second;
  std::string text;
  bool gave_up = false;
  bool stopped = false;
};

// The conversation belongs to the caller; the loop appends to it and to the context's founder
// texts (steering). Never fails: failures are error events and `stopped`.
boost::asio::awaitable<TurnOutcome> turn_step_loop(LoopContext loop, std::vector<nlohmann::json> definitions,
                                                   tools::ToolContext& tool_context, nlohmann::json& conversation,
                                                   EventSink sink);

// Runs the turn to its end and sends its closing event (done, or the give-up error), none after a
// cancel or a failure the loop already reported.
boost::asio::awaitable<void> run_turn(TurnContext context, std::optional<std::filesystem::path> folder,
                                      std::optional<ProviderAccess> provider, EventSink sink,
                                      std::shared_ptr<RunControl> control);

}  // namespace kelm::harness
