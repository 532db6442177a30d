/*
 * Answers the page's commands for AI settings and background reading. Each handler is a coroutine
 * that checks its arguments, takes the store from the context's index, reads or saves, and
 * replies; most setters reply with a view built after the save, so the page sees the state as
 * stored. The first failing step ends the handler with its error, so the order of steps decides
 * what has already changed by then. The json_shape functions describe the arguments, and
 * commands() ties each command name to its handler.
 */
#include "model/commands.h"

#include "core/bounds.h"
#include "model/agent_paths.h"
#include "model/local_model_commands.h"
#include "model/settings.h"
#include "model/usage.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::model {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;

// Model names run to a few dozen characters ("claude-sonnet-4-5-20250929", "hf.co/org/name:Q4_K_M");
// anything near this bound is not one.
constexpr std::size_t kMostModelChars = 200;
// What the system takes as one path.
constexpr std::size_t kMostPathChars = 4096;

// No model is a valid choice and passes; only a given name is measured against the bound.
Result<void> check_model(const std::optional<std::string>& model) {
  if (!model) return ok();
  return check_length("model", *model, kMostModelChars);
}

// Shared by both commands that set an agent's path, so that they accept the same paths. A missing
// path passes, since it stands for having no path of one's own.
Result<void> check_agent_path(const std::optional<std::string>& path) {
  if (!path) return ok();
  KELM_TRY_VOID(check_length("path", *path, kMostPathChars));
  // The system would read the path only up to a NUL and start some other program.
  if (path->find('\0') != std::string::npos) return fail("`path` cannot hold a NUL character");
  return ok();
}

// KELM_CO_TRY binds a reference to the store and leaves the coroutine with the error when there is
// none to be had. The view is the same one the setters below reply with.
asio::awaitable<Reply<AiConfig>> ai_config(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return ai_config_view(store);
}

// The model is checked before the store is taken, so an overlong name is refused with nothing
// written.
asio::awaitable<Reply<AiConfig>> set_ai_action(CommandContext& context, SetAiActionArgs args) {
  KELM_CO_TRY_VOID(check_model(args.model));
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY_VOID(set_action_route(store, args.action, args.route, args.model));
  co_return ai_config_view(store);
}

// Same order as set_ai_action, but one route and model go to all actions in a single call.
asio::awaitable<Reply<AiConfig>> set_ai_all(CommandContext& context, SetAiAllArgs args) {
  KELM_CO_TRY_VOID(check_model(args.model));
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY_VOID(set_all_routes(store, args.route, args.model));
  co_return ai_config_view(store);
}

asio::awaitable<Reply<AiConfig>> set_provider_flavour(CommandContext& context, ProviderFlavourArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The provider's name is part of the key, "ai.<provider>.flavour", so the providers keep
  // separate settings. Changing what to_string gives for a provider or flavour would orphan values
  // already saved.
  KELM_CO_TRY_VOID(store::save_setting(store, "ai." + std::string(to_string(args.provider)) + ".flavour",
                                       to_string(args.flavour)));
  co_return ai_config_view(store);
}

// The optional token count is handed on as it is, including when it is missing; save_provider_cap
// decides what that means.
asio::awaitable<Reply<AiConfig>> set_provider_cap(CommandContext& context, ProviderCapArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY_VOID(save_provider_cap(store, args.provider, args.tokens));
  co_return ai_config_view(store);
}

// The key is saved before the store is taken, so that it takes effect even without a store. It
// goes to the credential store only and is never logged.
asio::awaitable<Reply<AiConfig>> set_provider_key(CommandContext& context, ProviderKeyArgs args) {
  // The job owns its provider and key. It runs on another thread, and moving the key in avoids
  // leaving a second copy of it in the arguments.
  auto job = [provider = args.provider, key = std::move(args.key)] {
    return platform::save_provider_api_key(provider, key);
  };
  // Access to the credential store can block, so it happens on the blocking pool while the
  // coroutine waits. A failed save ends the command here, before the store is looked at.
  KELM_CO_TRY_VOID(co_await context.runtime.on_blocking_pool(std::move(job)));
  // The key is already saved at this point. The refusal only means that no view can be built, and
  // it does not undo the save.
  if (!context.index) co_return command::refuse("the local index was never opened");
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return ai_config_view(store);
}

// Writes the path twice: to the store, where it outlasts this run, and to the override that this
// process uses.
asio::awaitable<Reply<AiConfig>> set_provider_cli(CommandContext& context, ProviderCliArgs args) {
  KELM_CO_TRY_VOID(check_agent_path(args.path));
  KELM_CO_TRY(store::Store & store, context.index->get());
  if (args.provider == Provider::kClaude) {
    // Saving comes first: if it fails, the override stays as it was and the running process still
    // agrees with the store.
    KELM_CO_TRY_VOID(store::save_claude_bin(store, args.path));
    set_claude_bin_override(args.path);
  } else {
    // For codex, having no path is stored as having no setting: the row is deleted, not filled
    // with an empty text.
    if (args.path) {
      KELM_CO_TRY_VOID(store::save_setting(store, store::kCodexBin, *args.path));
    } else {
      KELM_CO_TRY_VOID(store::delete_setting(store, store::kCodexBin));
    }
    // Reached only after the save or delete has succeeded. It gets the same optional, so a removed
    // path is dropped from the running process too.
    set_codex_bin_override(args.path);
  }
  co_return ai_config_view(store);
}

asio::awaitable<Reply<Route>> global_route(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return load_global_route(store);
}

// The result of the save is the whole reply; unlike the setters above, no view is sent back.
asio::awaitable<Reply<void>> set_global_route(CommandContext& context, RouteArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return store::save_setting(store, store::kGlobalRoute, to_string(args.route));
}

asio::awaitable<Reply<std::optional<std::string>>> global_claude_model(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return store::load_setting(store, store::kGlobalClaudeModel);
}

// A missing model passes the check and is handed on to save_global_claude_model, so the choice can
// be withdrawn as well as set.
asio::awaitable<Reply<void>> set_global_claude_model(CommandContext& context, ModelArgs args) {
  KELM_CO_TRY_VOID(check_model(args.model));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return store::save_global_claude_model(store, args.model);
}

// Unlike most handlers here, this one does not fail for want of a store, so the page can ask about
// the agent even when the index is unusable.
asio::awaitable<Reply<CliStatus>> claude_cli_status(CommandContext& context, NoArgs) {
  store::Store* store = nullptr;
  // Stays null both when there is no index and when get() fails; that error is dropped on purpose
  // of the flow here, and claude_cli_info is called with the null pointer.
  if (context.index) {
    if (auto got = context.index->get()) store = &got->get();
  }
  co_return claude_cli_info(store);
}

// Does the same as the Claude branch of set_provider_cli, with the same order of save and
// override, but replies with the agent's status. A change to one usually belongs in the other.
asio::awaitable<Reply<CliStatus>> set_claude_cli(CommandContext& context, PathArgs args) {
  KELM_CO_TRY_VOID(check_agent_path(args.path));
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY_VOID(store::save_claude_bin(store, args.path));
  set_claude_bin_override(args.path);
  co_return claude_cli_info(&store);
}

asio::awaitable<Reply<BackgroundReading>> background_reading(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The lambda only borrows the store and the clock, so it has to be finished before either goes
  // away. The power source is asked for inside it, as part of the blocking work.
  co_return runtime::run_blocking(
      [&store, &clock = context.clock] { return background_reading_view(store, power_source(), clock); });
}

asio::awaitable<Reply<BackgroundReading>> set_background_pace(CommandContext& context, PaceArgs args) {
  // The name is resolved before the store is touched, so an unknown pace is refused with its name
  // quoted and nothing is saved.
  const std::optional<Pace> pace = pace_from_name(args.pace);
  if (!pace) co_return command::refuse("no pace called " + backticked(args.pace));
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Saves the name that to_string gives for the parsed pace, not the text that came in, so the
  // store holds only names the program itself writes.
  KELM_CO_TRY_VOID(store::save_setting(store, "budget.pace", to_string(*pace)));
  co_return runtime::run_blocking(
      [&store, &clock = context.clock] { return background_reading_view(store, power_source(), clock); });
}

}  // namespace

// The pointer parameter is unnamed and never read; its type alone selects the overload. The static
// shape is built on the first call, which C++ makes safe between threads, and lives until the
// program ends, so the returned reference stays valid. The shapes below work the same way.
const JsonRecord<SetAiActionArgs>& json_shape(const SetAiActionArgs*) {
  static const auto shape = JsonRecord<SetAiActionArgs>("struct SetAiActionArgs")
                                .field("action", &SetAiActionArgs::action)
                                .field("route", &SetAiActionArgs::route)
                                .field("model", &SetAiActionArgs::model);
  return shape;
}

const JsonRecord<SetAiAllArgs>& json_shape(const SetAiAllArgs*) {
  static const auto shape = JsonRecord<SetAiAllArgs>("struct SetAiAllArgs")
                                .field("route", &SetAiAllArgs::route)
                                .field("model", &SetAiAllArgs::model);
  return shape;
}

const JsonRecord<ProviderFlavourArgs>& json_shape(const ProviderFlavourArgs*) {
  static const auto shape = JsonRecord<ProviderFlavourArgs>("struct ProviderFlavourArgs")
                                .field("provider", &ProviderFlavourArgs::provider)
                                .field("flavour", &ProviderFlavourArgs::flavour);
  return shape;
}

const JsonRecord<ProviderCapArgs>& json_shape(const ProviderCapArgs*) {
  static const auto shape = JsonRecord<ProviderCapArgs>("struct ProviderCapArgs")
                                .field("provider", &ProviderCapArgs::provider)
                                .field("tokens", &ProviderCapArgs::tokens);
  return shape;
}

// Ties the text "key" to the member that set_provider_key moves into its job.
const JsonRecord<ProviderKeyArgs>& json_shape(const ProviderKeyArgs*) {
  static const auto shape = JsonRecord<ProviderKeyArgs>("struct ProviderKeyArgs")
                                .field("provider", &ProviderKeyArgs::provider)
                                .field("key", &ProviderKeyArgs::key);
  return shape;
}

const JsonRecord<ProviderCliArgs>& json_shape(const ProviderCliArgs*) {
  static const auto shape = JsonRecord<ProviderCliArgs>("struct ProviderCliArgs")
                                .field("provider", &ProviderCliArgs::provider)
                                .field("path", &ProviderCliArgs::path);
  return shape;
}

const JsonRecord<RouteArgs>& json_shape(const RouteArgs*) {
  static const auto shape = JsonRecord<RouteArgs>("struct RouteArgs").field("route", &RouteArgs::route);
  return shape;
}

const JsonRecord<ModelArgs>& json_shape(const ModelArgs*) {
  static const auto shape = JsonRecord<ModelArgs>("struct ModelArgs").field("model", &ModelArgs::model);
  return shape;
}

const JsonRecord<PathArgs>& json_shape(const PathArgs*) {
  static const auto shape = JsonRecord<PathArgs>("struct PathArgs").field("path", &PathArgs::path);
  return shape;
}

// The pace is described as plain text, so an unknown name gets past reading and is refused by
// set_background_pace with its own message.
const JsonRecord<PaceArgs>& json_shape(const PaceArgs*) {
  static const auto shape = JsonRecord<PaceArgs>("struct PaceArgs").field("pace", &PaceArgs::pace);
  return shape;
}

// A handler can be called by the page only through its row here. It is a template argument, so a
// handler with an unfitting signature fails to compile.
std::vector<command::Row> commands() {
  using command::async_row;
  // The first text of each row is the name a caller uses, so renaming a function is harmless but
  // changing this text breaks its callers. The last four handlers are not defined above; they come
  // in through the includes.
  return {
      async_row<&ai_config>("ai_config", "index"),
      async_row<&set_ai_action>("set_ai_action", "index"),
      async_row<&set_ai_all>("set_ai_all", "index"),
      async_row<&set_provider_flavour>("set_provider_flavour", "index"),
      async_row<&set_provider_cap>("set_provider_cap", "index"),
      async_row<&set_provider_key>("set_provider_key", "index"),
      async_row<&set_provider_cli>("set_provider_cli", "index"),
      async_row<&global_route>("global_route", "index"),
      async_row<&set_global_route>("set_global_route", "index"),
      async_row<&global_claude_model>("global_claude_model", "index"),
      async_row<&set_global_claude_model>("set_global_claude_model", "index"),
      async_row<&claude_cli_status>("claude_cli_status", "index"),
      async_row<&set_claude_cli>("set_claude_cli", "index"),
      async_row<&background_reading>("background_reading", "index"),
      async_row<&set_background_pace>("set_background_pace", "index"),
      async_row<&ollama_status>("ollama_status", ""),
      async_row<&setup_ollama>("setup_ollama", "app"),
      async_row<&list_models>("list_models", ""),
      async_row<&model_routes>("model_routes", "auth"),
  };
}

}  // namespace kelm::model
