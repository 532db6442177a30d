#include "harness/cli_chat.h"

#include <algorithm>

#include "harness/prompt.h"
#include "harness/run_registry.h"
#include "harness/tool_server.h"
#include "model/settings.h"
#include "tools/tool_table.h"

namespace kelm::harness {

namespace {

constexpr std::string_view kWithFolder =
    "You are running in the founder's attached folder with your own tools, and the kelm MCP server "
    "carries Kelm's "
    "own: the founder's mail index, memory, and what they are owed. Prefer those for anything "
    "about their world. "
    "Work from what you can read; never invent a message, meeting, figure or person.";
constexpr std::string_view kWithoutFolder =
    "No folder is attached. You have your own tools on this machine, and the kelm MCP server "
    "carries Kelm's own: the "
    "founder's mail index, memory, and what they are owed. Prefer those for anything about their "
    "world. Never "
    "invent a message, meeting, figure or person.";

constexpr std::string_view kOwnToolPrefix = "mcp__kelm__";

// A tool the agent started that is not one of the program's own tools without outside text: those
// that carry outside text mark the run through the tool server themselves.
bool uses_own_tool(const model::RunEvent& event) {
  const auto name = event.find("event");
  if (name == event.end() || *name != "toolStart") return false;
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return true;
  const auto tool = data->find("name");
  if (tool == data->end() || !tool->is_string()) return true;
  std::string_view bare = tool->get_ref<const std::string&>();
  if (bare.starts_with(kOwnToolPrefix)) bare.remove_prefix(kOwnToolPrefix.size());
  const auto& table = tools::tool_table();
  const bool program_tool = std::any_of(table.begin(), table.end(), [bare](const auto& spec) {
    return spec.name == bare && !spec.outside_kind;
  });
  return !program_tool;
}

}  // namespace

std::vector<agents::ChatMessage> prepared_cli_conversation(
    std::vector<agents::ChatMessage> messages, bool has_folder) {
  std::vector<agents::ChatMessage> prepared = {
      {"system", std::string(kIdentityRule)},
      {"system", std::string(kOutsideTextRule)},
      {"system", std::string(has_folder ? kWithFolder : kWithoutFolder)},
  };
  prepared.insert(prepared.end(), std::make_move_iterator(messages.begin()),
                  std::make_move_iterator(messages.end()));
  return prepared;
}

std::optional<std::string> cli_chat_model(model::Provider provider,
                                          const std::optional<std::string>& resolved,
                                          const std::optional<std::string>& claude_model) {
  const model::Route route = model::route_of(provider);
  if (resolved) {
    if (model::model_fits_route(route, *resolved)) return resolved;
    return std::nullopt;
  }
  if (provider == model::Provider::kClaude && claude_model &&
      model::model_fits_route(route, *claude_model)) {
    return claude_model;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> run_cli_chat(CliChatTurn turn, CliEventSink sink) {
  if (auto refusal = model::provider_readiness(turn.store, turn.provider)) {
    sink(model::error_event(std::move(*refusal)));
    co_return ok();
  }
  const agents::TurnScope scope =
      agents::turn_scope(turn.agent ? &*turn.agent : nullptr, turn.store, turn.messages);
  McpGrant grant;
  grant.account = scope.account;
  grant.scopes = turn.scopes;
  grant.user_texts = scope.user_turns;
  if (turn.agent) grant.agent_id = turn.agent->id;
  grant.folder = turn.folder;
  grant.tier = scope.tier;

  // The agent runs for as long as it likes, but cancel_run reaches it: its process group is ended.
  std::optional<RunRegistration> registration;
  platform::StopCheck stop;
  if (turn.run_id) {
    registration.emplace(run_registry().register_run(*turn.run_id));
    stop = [control = registration->shared()] { return control->cancelled(); };
    if (!turn.not_interactive) grant.outside.control = registration->shared();
  }
  grant.outside.ask = [sink](nlohmann::ordered_json event) { sink(event); };
  // What the agent reads with its own tools (files, commands, pages) comes in unfenced: once it
  // used one, the run counts as having taken in outside text.
  sink = [sink, outside = grant.outside](const model::RunEvent& event) {
    if (uses_own_tool(event)) outside.took_in();
    sink(event);
  };
  // Held to the end of the run, however it ends: the token is refused from then on.
  auto [token, guard] = register_mcp_grant(std::move(grant));

  CliRun run;
  run.model = cli_chat_model(turn.provider, turn.resolved_model, turn.claude_model);
  run.messages = prepared_cli_conversation(std::move(turn.messages), turn.folder.has_value());
  run.folder = turn.folder;
  if (auto url = mcp_url()) run.endpoint = McpEndpoint{std::move(*url), token};
  run.isolation = model::CliIsolation::kShared;
  co_return co_await run_cli_agent_process(turn.provider, std::move(run), std::move(sink),
                                           std::move(stop));
}

}  // namespace kelm::harness
