#pragma once
// One run of a command-line agent (`claude` or `codex`) for a chat turn or a quest run: the
// agent is started in its working folder with the conversation on standard input, what it prints
// is relayed line by line as the run's events, and a run the agent did not finish ends with an
// `error` event that says why. Chat and quest runs differ only in the tool server's address
// (chat) and the isolation switches (quest).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents_table.h"
#include "core/result.h"
#include "model/cli_agents.h"
#include "model/cli_stream.h"
#include "model/records.h"
#include "platform/process.h"

namespace kelm::harness {

// Receives every event of a run, in order, on the thread that reads the agent's output.
using CliEventSink = std::function<void(const model::RunEvent& event)>;

// The local tool server as one run reaches it.
struct McpEndpoint {
  std::string url;    // "http://127.0.0.1:PORT/mcp"
  std::string token;  // the run's bearer token
};

struct CliRun {
  std::vector<agents::ChatMessage> messages;
  std::optional<std::string> model;  // codex: the OpenAI default of the catalogue when none
  // The working folder; none: an empty private folder made for the run and removed after it.
  std::optional<std::filesystem::path> folder;
  // The working folder as the caller opened it, a descriptor it keeps open for the run, or -1.
  // The agent starts in exactly that folder, whatever the path leads to by then.
  int folder_fd = -1;
  std::optional<McpEndpoint> endpoint;
  model::CliIsolation isolation = model::CliIsolation::kShared;
};

// The runs themselves, blocking the calling thread until the agent ended. Once `stop` answers
// true the agent's process group is killed and the run ends with success and no further event.
// A failure is the sentence of a run that could not be carried out (not found, not started, the
// turn not handed over); an agent that ended without finishing is an `error` event and success.
Result<void> run_claude_cli(const CliRun& run, const CliEventSink& sink,
                            const platform::StopCheck& stop);
Result<void> run_codex_cli(const CliRun& run, const CliEventSink& sink,
                           const platform::StopCheck& stop);

// The run of the provider's agent (claude: `claude`, openai: `codex`) on the runtime's blocking
// pool. Dropping the coroutine kills the agent, as `stop` answering true does.
boost::asio::awaitable<Result<void>> run_cli_agent_process(model::Provider provider, CliRun run,
                                                           CliEventSink sink,
                                                           platform::StopCheck stop = {});

}  // namespace kelm::harness
