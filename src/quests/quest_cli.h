#pragma once
// The agent work of one quest run: the `claude` or `codex` command-line agent in the quest's
// folder, kept apart from the founder's own agent settings and without the program's tools,
// reporting everything as the run's events. The caller bounds the run in time and builds the
// reply from the events (the `token` texts in order; an `error` event fails the run).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents_table.h"
#include "core/result.h"
#include "harness/cli_runner.h"
#include "model/records.h"

namespace kelm::quests {

// provider claude runs `claude`, openai runs `codex` (the catalogue's OpenAI default when none).
// `messages` are the quest's system text (role "system") and the run's prompt (role "user"). A
// failure is the sentence of a run that could not be carried out; abandoning the coroutine, or
// `stop` answering true, kills the agent and ends the run with success and no further event. The
// agent starts in the folder open at `folder_fd` (the caller keeps it open for the run), `folder`
// being its path; without a descriptor (-1), in `folder` itself.
boost::asio::awaitable<Result<void>> run_quest_cli(model::Provider provider,
                                                   std::optional<std::string> model,
                                                   std::vector<agents::ChatMessage> messages,
                                                   std::optional<std::filesystem::path> folder,
                                                   int folder_fd,
                                                   harness::CliEventSink events,
                                                   platform::StopCheck stop = {});

}  // namespace kelm::quests
