#pragma once
// A chat turn on the `claude` or `openai` route when the founder reaches that provider through its
// command-line agent: the agent runs in the attached folder (or an empty private one) with its own
// tools, reaches the program's tools through the local tool server under a token granted for this
// run alone, and everything it prints reaches the page as the turn's events.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_queries.h"
#include "agents/agents_table.h"
#include "core/result.h"
#include "harness/cli_runner.h"
#include "model/records.h"

namespace kelm::store {
class Store;
}

namespace kelm::harness {

struct CliChatTurn {
  model::Provider provider = model::Provider::kClaude;
  std::vector<agents::ChatMessage> messages;  // the conversation, in order
  std::vector<std::string> scopes;            // the account's granted scopes
  std::optional<std::string> resolved_model;  // the page's model for the route
  std::optional<std::string> claude_model;    // the effective Claude model
  // Registers the run under this id while it runs, so that cancel_run ends the agent.
  std::optional<std::string> run_id;
  store::Store* store = nullptr;                // the open store, or none; must outlive the call
  std::optional<agents::Agent> agent;           // the acting agent
  std::optional<std::filesystem::path> folder;  // the attached folder, already opened
  // Nobody watches the run (a task's run): a call that needs the founder's approval is refused.
  bool not_interactive = true;
};

// The three instructions every command-line chat run begins with, in front of the conversation's
// own system messages.
std::vector<agents::ChatMessage> prepared_cli_conversation(
    std::vector<agents::ChatMessage> messages, bool has_folder);

// The model of the run: the resolved model when it fits the route (when it does not, none), else
// for Claude the effective Claude model when it fits, else none.
std::optional<std::string> cli_chat_model(model::Provider provider,
                                          const std::optional<std::string>& resolved,
                                          const std::optional<std::string>& claude_model);

// Runs the turn on the provider's command-line agent. A provider that cannot run now (its agent
// missing, the daily cap reached) gets one `error` event and nothing starts. The result is a
// sentence only when the agent could not be run at all (not found, not started, not handed the
// turn); a turn cancelled through its run id ends with success and no closing event.
boost::asio::awaitable<Result<void>> run_cli_chat(CliChatTurn turn, CliEventSink sink);

}  // namespace kelm::harness
