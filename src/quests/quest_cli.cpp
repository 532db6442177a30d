/*
 * Packs the quest's arguments into one isolated agent run and awaits the shared runner, whose
 * result comes back unchanged.
 */
#include "quests/quest_cli.h"

namespace kelm::quests {

boost::asio::awaitable<Result<void>> run_quest_cli(model::Provider provider,
                                                   std::optional<std::string> model,
                                                   std::vector<agents::ChatMessage> messages,
                                                   std::optional<std::filesystem::path> folder,
                                                   int folder_fd, harness::CliEventSink events,
                                                   platform::StopCheck stop) {
  // Only the number of `folder_fd` is copied in, so the descriptor stays the caller's to keep
  // open; the messages, model and folder are moved in.
  harness::CliRun run;
  run.messages = std::move(messages);
  run.model = std::move(model);
  run.folder = std::move(folder);
  run.folder_fd = folder_fd;
  run.isolation = model::CliIsolation::kIsolated;
  co_return co_await harness::run_cli_agent_process(provider, std::move(run), std::move(events),
                                                    std::move(stop));
}

}  // namespace kelm::quests
