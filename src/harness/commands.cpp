/*
 * Serves the page's calls for chat turns, stored conversations, agent approval and drafts as
 * coroutines whose handlers run their store queries inside runtime::run_blocking. A chat turn
 * settles its store, agent, scopes, route, models and folder in that order, because later choices
 * read earlier ones, then moves them into one TurnContext for the local loop or a provider run.
 * Refusals along that path go out as error events with a successful reply, whereas a failed agent
 * lookup or folder fails the reply itself. The json_shape functions map the page's keys onto the
 * argument structs, and commands() ties command names to handlers.
 */
#include "harness/commands.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "agents/agents_table.h"
#include "agents/chief_of_staff.h"
#include "brief/personalization.h"
#include "cloud/account.h"
#include "cloud/auth_state.h"
#include "cloud/endpoints.h"
#include "core/text.h"
#include "core/time.h"
#include "harness/cli_chat.h"
#include "harness/events.h"
#include "harness/run_registry.h"
#include "harness/turn.h"
#include "model/catalogue.h"
#include "model/ollama.h"
#include "model/settings.h"
#include "model/usage.h"
#include "net/endpoints.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/workspace.h"

namespace kelm::harness {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;
using model::Route;

namespace {

// Sent when a turn whose surface is not "interactive" settles on the Kelm route, whichever setting
// chose that route.
constexpr std::string_view kAgentsNotOnKelm =
    "Agents can't run on Kelm AI. Choose where they run in Integrations \u203a AI.";
// Only an interactive turn can get this, since the earlier check in chat has already turned away
// the others on the Kelm route.
constexpr std::string_view kKelmNotHere =
    "The Kelm route runs from the chat view \u2014 this turn should not have reached the local loop.";

// The sink keeps its own copy of the channel handle, so it stays usable after it has been moved
// into a turn and does not refer back to the context. With no channel it swallows events, which
// lets callers send without testing first.
EventSink channel_sink(const CommandContext& context) {
  return [channel = context.channel](nlohmann::ordered_json event) {
    if (!channel) return;
    try {
      channel->send(std::move(event));
    } catch (const std::exception&) {
      // A page that went away loses the event; the run goes on.
    }
  };
}

// The provider run of the claude and openai routes: with the api flavour the harness's own turn
// talks to the provider with the saved key.
asio::awaitable<Result<void>> run_provider_turn(TurnContext context, std::optional<std::filesystem::path> folder,
                                                EventSink sink, model::Provider provider) {
  // Readiness yields a text when the provider cannot be used. It is sent as an event and the
  // result is still ok, so the page gets the refusal once and not also as a failed call.
  if (auto refusal = model::provider_readiness(context.store, provider)) {
    send_run_event(sink, ErrorEvent{*refusal});
    co_return ok();
  }
  // Any flavour other than kApi goes through the command-line chat, which needs neither the saved
  // key nor the endpoint read further down.
  if (model::provider_flavour(context.store, provider) != model::Flavour::kApi) {
    // The fields are moved out of context one by one, so nothing after this point on this path may
    // read them from context again.
    CliChatTurn cli{.provider = provider,
                    .messages = std::move(context.messages),
                    .scopes = std::move(context.scopes),
                    .resolved_model = std::move(context.resolved_model),
                    .claude_model = std::move(context.claude_model),
                    .run_id = std::move(context.run_id),
                    .store = context.store,
                    .agent = std::move(context.agent),
                    .folder = std::move(folder),
                    .not_interactive = context.not_interactive};
    // Named, not temporaries of the co_await: g++ 12 mishandles the lifetime of those.
    CliEventSink cli_sink = [sink = std::move(sink)](const model::RunEvent& event) { sink(event); };
    auto running = run_cli_chat(std::move(cli), std::move(cli_sink));
    co_return co_await std::move(running);
  }
  // The model settled by chat comes first. If it is present but does not fit the route,
  // claude_model is not tried in its place: chosen stays empty and the provider's default is used.
  // claude_model counts only for the Claude provider with no resolved model at all.
  std::optional<std::string> chosen;
  if (context.resolved_model) {
    if (model::model_fits_route(context.route, *context.resolved_model)) chosen = context.resolved_model;
  } else if (provider == model::Provider::kClaude && context.claude_model &&
             model::model_fits_route(context.route, *context.claude_model)) {
    chosen = context.claude_model;
  }
  auto key = platform::load_provider_api_key(provider);
  if (!key) {
    send_run_event(sink, ErrorEvent{"No " + std::string(model::provider_label(provider)) +
                                    " key is saved. Add one in Integrations \u203a AI."});
    co_return ok();
  }
  // Replaces the model name the page sent, which chat copied into the turn without matching it to
  // the route.
  context.model = chosen.value_or(std::string(model::default_model(provider)));
  // Registration has to come before context is moved into run_turn, because run_id goes with it.
  // The object stays in this coroutine's frame until the turn has been awaited. Without a run id
  // control stays null, and delegate_call then refuses to delegate.
  RunRegistration registration;
  std::shared_ptr<RunControl> control;
  if (context.run_id) {
    registration = run_registry().register_run(*context.run_id);
    control = registration.shared();
  }
  const net::Endpoints& endpoints = net::endpoints();
  // Everything but kClaude takes the openai address here, so a further provider would need its own
  // choice before its key could be paired with the right endpoint.
  ProviderAccess access{provider, provider == model::Provider::kClaude ? endpoints.anthropic : endpoints.openai,
                        std::move(*key)};
  auto turn = run_turn(std::move(context), std::move(folder), std::move(access), std::move(sink), std::move(control));
  co_await std::move(turn);
  co_return ok();
}

// Runs one turn and replies when it has ended; the output travels as events in the meantime. The
// awaitables are named before they are awaited for the compiler reason given in run_provider_turn.
asio::awaitable<Reply<void>> chat(CommandContext& context, ChatArgs args) {
  EventSink sink = channel_sink(context);
  // Stays null when there is no index or the store does not open. The turn still runs, but without
  // a stored agent, saved routes and models, or personalization.
  store::Store* store = nullptr;
  if (context.index) {
    if (auto opened = context.index->get()) store = &opened->get();
  }
  // An absent surface counts as not interactive, so a caller has to ask for interactive handling
  // by name.
  const bool interactive = args.surface == "interactive";

  std::optional<agents::Agent> agent;
  if (store != nullptr && args.agent) {
    auto found = runtime::run_blocking([&] { return agents::agent_by_id(*store, *args.agent); });
    if (!found) co_return fail(found.error());
    agent = std::move(*found);
    // A missing and an empty approved_at both mean unapproved, and the refusal holds on either
    // surface. An id that finds no row leaves agent empty, and the turn goes on without one.
    if (agent && (!agent->approved_at || agent->approved_at->empty())) {
      send_run_event(sink, ErrorEvent{agent->name +
                                      " was created by Kelm and has not been approved yet. Approve it in Agents "
                                      "to let it work."});
      co_return Reply<void>();
    }
  }

  // Scopes stay empty in local-only mode or when the refresh fails; neither stops the turn.
  std::vector<std::string> scopes;
  if (!cloud::local_only()) {
    auto refreshing = cloud::refresh_account(context.auth);
    auto account = co_await std::move(refreshing);
    if (account) scopes = std::move(account->scopes);
  }

  // An agent opened in the interactive chat is treated as chat here: it takes the chat route and
  // model settings and gets the personalization, while a run elsewhere uses the agents' settings.
  const bool agent_turn = agent.has_value() && !interactive;
  const model::Action action = agent_turn ? model::Action::kAgents : model::Action::kChat;
  // Precedence runs from the call's own route to the agent's route, then the saved setting, then
  // local. With a saved agents' route of kLocal and an agent set to kOpenai, the turn runs on
  // kOpenai, unless args.route names something else.
  Route route = Route::kLocal;
  if (args.route) {
    route = *args.route;
  } else if (store != nullptr) {
    if (agent_turn) {
      auto settled = runtime::run_blocking([&] { return model::agents_route(*store); });
      if (!settled) {
        send_run_event(sink, ErrorEvent{settled.error()});
        co_return Reply<void>();
      }
      route = *settled;
    } else {
      route = runtime::run_blocking([&] { return model::route_for_action(*store, model::Action::kChat); });
    }
    if (agent && agent->route) route = *agent->route;
  } else if (agent && agent->route) {
    route = *agent->route;
  }
  // Tested after the route is final, so that it catches kKelm from the call, the agent or the
  // saved setting alike.
  if (route == Route::kKelm && !interactive) {
    send_run_event(sink, ErrorEvent{std::string(kAgentsNotOnKelm)});
    co_return Reply<void>();
  }

  // A name from the page counts only if it starts with "claude-". On the Claude route a value such
  // as "sonnet" is therefore passed over and the saved setting is read instead; on other routes it
  // leaves claude_model empty.
  std::optional<std::string> claude_model;
  if (args.claude_model && args.claude_model->starts_with("claude-")) {
    claude_model = args.claude_model;
  } else if (route == Route::kClaude && store != nullptr) {
    auto saved = runtime::run_blocking([&] { return store::load_setting(*store, "global_claude_model"); });
    if (saved && *saved) claude_model = **saved;
  }

  std::optional<std::string> resolved;
  // provider_model hides claude_model even when it does not fit the route; the fallback is then
  // the saved model and not claude_model.
  const std::optional<std::string> candidate = args.provider_model ? args.provider_model : claude_model;
  if (candidate && model::model_fits_route(route, *candidate)) {
    resolved = candidate;
  } else if (store != nullptr) {
    resolved = runtime::run_blocking([&]() -> std::optional<std::string> {
      // A saved model belongs to the route saved beside it. If chat is saved as kOpenai but this
      // turn runs on kLocal, the result is empty, so an OpenAI model name does not reach the local
      // loop.
      if (model::route_for_action(*store, action) != route) return std::nullopt;
      return model::model_for_action(*store, action);
    });
  }

  std::vector<agents::ChatMessage> messages = std::move(args.messages);
  if (store != nullptr && !agent_turn) {
    auto prefs = runtime::run_blocking([&] { return brief::load_personalization(*store); });
    messages = brief::chat_personalization_prompt(std::move(messages), prefs);
  }

  // run_id and workspace are copied, not moved, since both are read again below. auth points into
  // context, so context has to outlive the turn; awaiting the turn inside this coroutine keeps
  // that true.
  TurnContext turn;
  turn.server_address = model::ollama_base_url();
  turn.model = std::move(args.model);
  turn.messages = std::move(messages);
  turn.scopes = std::move(scopes);
  turn.workspace = args.workspace;
  turn.claude_model = std::move(claude_model);
  turn.resolved_model = std::move(resolved);
  turn.run_id = args.run_id;
  turn.store = store;
  turn.auth = &context.auth;
  turn.agent = std::move(agent);
  turn.not_interactive = !interactive;
  turn.route = route;

  std::optional<std::filesystem::path> folder;
  // A workspace of blanks counts as none and leaves folder empty. One that cannot be opened fails
  // the call before any run is registered.
  if (args.workspace && !trim(*args.workspace).empty()) {
    KELM_CO_TRY(auto opened, tools::open_workspace(*args.workspace));
    folder = std::move(opened);
  }

  switch (route) {
    case Route::kLocal: {
      // The local run registers here, while provider runs leave it to run_provider_turn, which
      // registers on its api path and hands the run id on to the command-line chat otherwise.
      RunRegistration registration;
      std::shared_ptr<RunControl> control;
      if (args.run_id) {
        registration = run_registry().register_run(*args.run_id);
        control = registration.shared();
      }
      auto running = run_turn(std::move(turn), std::move(folder), std::nullopt, std::move(sink), std::move(control));
      co_await std::move(running);
      co_return Reply<void>();
    }
    case Route::kClaude:
    case Route::kOpenai: {
      const model::Provider provider = route == Route::kClaude ? model::Provider::kClaude : model::Provider::kOpenai;
      auto running = run_provider_turn(std::move(turn), std::move(folder), std::move(sink), provider);
      KELM_CO_TRY_VOID(co_await std::move(running));
      co_return Reply<void>();
    }
    case Route::kKelm:
      send_run_event(sink, ErrorEvent{std::string(kKelmNotHere)});
      co_return Reply<void>();
  }
  // Every case above returns, so this is reached only by a value outside the listed routes.
  co_return Reply<void>();
}

// The most threads one answer carries when the caller names a limit.
constexpr std::uint64_t kMostThreads = 10'000;

// Unlike chat, the conversation commands cannot work without a store, so a store that does not
// open fails the reply.
asio::awaitable<Reply<std::vector<ChatThread>>> chat_threads(CommandContext& context, ChatThreadsArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  std::optional<std::int64_t> limit;
  // The cap is applied before the cast, because a huge unsigned count would turn negative as a
  // signed one. A limit of 50 stays 50 and 20,000 becomes 10,000; an absent limit stays absent and
  // is not capped.
  if (args.limit) limit = static_cast<std::int64_t>(std::min(*args.limit, kMostThreads));
  co_return runtime::run_blocking([&] { return list_chat_threads(store, args.account, args.agent_id, limit); });
}

asio::awaitable<Reply<std::vector<ChatTurn>>> chat_turns(CommandContext& context, ThreadIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return chat_thread_turns(store, args.thread_id); });
}

// A save rewrites the whole conversation under the store lock, which every other call waits on: a
// conversation is bounded so that no save holds it for long. No chat reaches these sizes (a
// reply is some kilobytes; a long day of chat some hundred turns).
constexpr std::size_t kMostTurns = 10'000;
constexpr std::size_t kMostTurnBytes = 1'000'000;
// Sixteen turns of exactly 1,000,000 bytes still pass, since the checks refuse only what is above
// a limit; one byte more in all is refused.
constexpr std::size_t kMostConversationBytes = 16'000'000;

// The count is checked first, which bounds the loop, and the per-turn limit bounds what is added
// to the sum: at most 10,000 times 1,000,000 bytes, far from overflowing a 64-bit size. An empty
// conversation passes.
Result<void> check_conversation(const std::vector<ChatTurn>& turns) {
  if (turns.size() > kMostTurns) {
    return fail(fmt::format("`turns` holds {} turns: a conversation may have at most {}",
                            turns.size(), kMostTurns));
  }
  std::size_t all = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const ChatTurn& turn = turns[i];
    // Sizes are bytes, not characters, and absent optional fields add nothing. A turn with role
    // "user" and ten ASCII characters of text counts 14.
    const std::size_t bytes = turn.role.size() + turn.text.size() + turn.model.value_or("").size() +
                              turn.tools.value_or("").size() + turn.proposals.value_or("").size();
    if (bytes > kMostTurnBytes) {
      return fail(fmt::format("turn {} of `turns` holds {} bytes: a turn may hold at most {}",
                              i + 1, bytes, kMostTurnBytes));
    }
    all += bytes;
  }
  if (all > kMostConversationBytes) {
    return fail(fmt::format("`turns` holds {} bytes: a conversation may hold at most {} in all",
                            all, kMostConversationBytes));
  }
  return ok();
}

// The limits are checked before the store is opened, so an oversized conversation costs no store
// work. Settling the agent id and saving share one blocking step, and a failure to settle the id
// leaves the thread unsaved.
asio::awaitable<Reply<void>> chat_save(CommandContext& context, ChatSaveArgs args) {
  KELM_CO_TRY_VOID(check_conversation(args.turns));
  KELM_CO_TRY(store::Store & store, context.index->get());
  const std::string now = context.clock.now_rfc3339();
  co_return runtime::run_blocking([&]() -> Result<void> {
    // A conversation the page kept for its own chief of staff is the stored one's.
    KELM_TRY(args.thread.agent_id,
             agents::chat_agent_id(store, args.thread.account, args.thread.agent_id));
    return save_chat_thread(store, args.thread, args.turns, now);
  });
}

asio::awaitable<Reply<void>> chat_delete(CommandContext& context, ThreadIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return delete_chat_thread(store, args.thread_id); });
}

// Hands the current time to the agent's row; chat refuses an agent for as long as its approved_at
// is missing or empty.
asio::awaitable<Reply<void>> approve_agent(CommandContext& context, AgentIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  const std::string now = context.clock.now_rfc3339();
  co_return runtime::run_blocking([&] { return agents::approve_agent_row(store, args.id, now); });
}

// Opening the folder and writing the file both happen in the blocking step, and a failure of
// either becomes the reply. The name is trimmed, the content is passed on as it came.
asio::awaitable<Reply<std::string>> save_draft(CommandContext&, SaveDraftArgs args) {
  co_return runtime::run_blocking([&]() -> Result<std::string> {
    KELM_TRY(auto folder, tools::open_workspace(args.path));
    return tools::write_workspace_doc(folder, trim(args.name), args.content);
  });
}

}  // namespace

// The pointer parameter serves only to pick the overload by type and is not read. The shape is
// built on the first call and shared afterwards, so the returned reference stays valid. The quoted
// keys are the page's spelling and have to change together with it.
const JsonRecord<ChatArgs>& json_shape(const ChatArgs*) {
  static const auto shape = JsonRecord<ChatArgs>("struct ChatArgs")
                                .field("model", &ChatArgs::model)
                                .field("messages", &ChatArgs::messages)
                                .field("workspace", &ChatArgs::workspace)
                                .field("claudeModel", &ChatArgs::claude_model)
                                .field("agent", &ChatArgs::agent)
                                .field("route", &ChatArgs::route)
                                .field("runId", &ChatArgs::run_id)
                                .field("surface", &ChatArgs::surface)
                                .field("providerModel", &ChatArgs::provider_model)
                                .field("onEvent", &ChatArgs::on_event);
  return shape;
}

const JsonRecord<ChatThreadsArgs>& json_shape(const ChatThreadsArgs*) {
  static const auto shape = JsonRecord<ChatThreadsArgs>("struct ChatThreadsArgs")
                                .field("account", &ChatThreadsArgs::account)
                                .field("agentId", &ChatThreadsArgs::agent_id)
                                .field("limit", &ChatThreadsArgs::limit);
  return shape;
}

const JsonRecord<ThreadIdArgs>& json_shape(const ThreadIdArgs*) {
  static const auto shape =
      JsonRecord<ThreadIdArgs>("struct ThreadIdArgs").field("threadId", &ThreadIdArgs::thread_id);
  return shape;
}

const JsonRecord<ChatSaveArgs>& json_shape(const ChatSaveArgs*) {
  static const auto shape = JsonRecord<ChatSaveArgs>("struct ChatSaveArgs")
                                .field("thread", &ChatSaveArgs::thread)
                                .field("turns", &ChatSaveArgs::turns);
  return shape;
}

const JsonRecord<SaveDraftArgs>& json_shape(const SaveDraftArgs*) {
  static const auto shape = JsonRecord<SaveDraftArgs>("struct SaveDraftArgs")
                                .field("path", &SaveDraftArgs::path)
                                .field("name", &SaveDraftArgs::name)
                                .field("content", &SaveDraftArgs::content);
  return shape;
}

const JsonRecord<AgentIdArgs>& json_shape(const AgentIdArgs*) {
  static const auto shape = JsonRecord<AgentIdArgs>("struct AgentIdArgs").field("id", &AgentIdArgs::id);
  return shape;
}

// The second string follows what a handler takes from its context: "index" for those that open the
// store, "auth index" for chat, which also refreshes the account, and nothing for save_draft. A
// handler that starts using either one needs its entry changed too.
std::vector<command::Row> commands() {
  using command::async_row;
  return {
      async_row<&approve_agent>("approve_agent", "index"),
      async_row<&chat>("chat", "auth index"),
      async_row<&chat_delete>("chat_delete", "index"),
      async_row<&chat_save>("chat_save", "index"),
      async_row<&chat_threads>("chat_threads", "index"),
      async_row<&chat_turns>("chat_turns", "index"),
      async_row<&save_draft>("save_draft", ""),
  };
}

}  // namespace kelm::harness
