/*
 * Answers which route and model an action uses and whether a paid provider can take a call, and
 * saves the choices behind those answers. Routes are resolved in layers: an action's own saved
 * route comes before the global one, and the result is checked against the routes the action
 * allows. Models are resolved after the route, because a stored model counts only where it fits.
 * The view builders at the end call the same resolvers and hold no state of their own apart from
 * the JSON shapes.
 */
#include "model/settings.h"

#include "core/text.h"
#include "model/cli_agents.h"
#include "model/usage.h"
#include "platform/keychain.h"
#include "store/log_stores.h"
#include "store/settings.h"

namespace kelm::model {

namespace {

// A failed read and an unset key both come back as none, so callers of this helper fall back to
// their defaults without seeing store errors.
std::optional<std::string> setting(store::Store& store, std::string_view key) {
  auto value = store::load_setting(store, key);
  return value ? *value : std::nullopt;
}

bool allows(const ActionInfo& info, Route route) {
  return std::find(info.allowed.begin(), info.allowed.end(), route) != info.allowed.end();
}

// Turns a store error into local, for the readers that have no way to report one.
Route global_or_local(store::Store& store) {
  auto route = load_global_route(store);
  return route ? *route : Route::kLocal;
}

}  // namespace

// KELM_TRY hands a store error to the caller, while an unset or unknown name becomes local.
Result<Route> load_global_route(store::Store& store) {
  KELM_TRY(auto value, store::load_setting(store, store::kGlobalRoute));
  if (!value) return Route::kLocal;
  return route_from_name(*value).value_or(Route::kLocal);
}

Route route_for_action(store::Store& store, Action action) {
  const ActionInfo& info = action_info(action);
  // With a single allowed route there is nothing to choose, so the store is not read.
  if (info.allowed.size() == 1) return info.allowed.front();
  Route candidate = global_or_local(store);
  // Chat has no route key of its own: its choice is the global route, already in candidate.
  if (action != Action::kChat) {
    if (auto own = setting(store, store::ai_route_key(to_string(action)))) {
      // An unknown stored name leaves the global route in place.
      if (auto route = route_from_name(*own)) candidate = *route;
    }
  }
  // The order of the allowed list matters, as its first entry is the fallback. If an action allows
  // Claude and then OpenAI while the global route is local, the answer is Claude. The list must
  // not be empty.
  return allows(info, candidate) ? candidate : info.allowed.front();
}

std::optional<std::string> model_for_action(store::Store& store, Action action) {
  const Route route = route_for_action(store, action);
  if (route == Route::kKelm) return std::nullopt;
  // The stored model is tested against the route resolved now, since the global route may have
  // changed after the model was saved.
  if (auto model = setting(store, store::ai_model_key(to_string(action))); model && model_fits_route(route, *model)) {
    return model;
  }
  // Only the Claude route has a global model to fall back on; the other routes answer none here.
  if (route == Route::kClaude) {
    if (auto model = setting(store, store::kGlobalClaudeModel); model && model->starts_with("claude-")) return model;
  }
  return std::nullopt;
}

Result<Route> agents_route(store::Store& store) {
  if (auto own = setting(store, store::ai_route_key(to_string(Action::kAgents)))) {
    // A saved kKelm is passed over instead of refused, so a usable global route can still answer.
    if (auto route = route_from_name(*own); route && route != Route::kKelm) return *route;
  }
  const Route global = global_or_local(store);
  // This fails where route_for_action would quietly pick the first allowed route; action_rows
  // turns the failure into needs_choice.
  if (global == Route::kKelm) {
    return fail("Agents can't run on Kelm AI. Choose where they run in Integrations \u203a AI.");
  }
  return global;
}

Result<void> set_action_route(store::Store& store, Action action, Route route, const std::optional<std::string>& model) {
  const ActionInfo& info = action_info(action);
  if (!allows(info, route)) {
    return fail(std::string(info.label) + " cannot run on " + std::string(route_label(route)) + ".");
  }
  if (!info.locked) {
    // Saving chat's route writes the global key, so it also moves every action that follows the
    // global route.
    const std::string key = action == Action::kChat ? std::string(store::kGlobalRoute) : store::ai_route_key(to_string(action));
    KELM_TRY_VOID(store::save_setting(store, key, to_string(route)));
  }
  const std::string model_key = store::ai_model_key(to_string(action));
  if (model && model_fits_route(route, *model)) return store::save_setting(store, model_key, *model);
  // No model, or one that does not fit, clears the old entry, so a choice made for the previous
  // route does not linger.
  return store::delete_setting(store, model_key);
}

// The first failed save ends the loop and is returned. Actions that are locked or do not allow the
// route keep both their route and their model.
Result<void> set_all_routes(store::Store& store, Route route, const std::optional<std::string>& model) {
  for (const ActionInfo& info : action_table()) {
    if (info.locked || !allows(info, route)) continue;
    KELM_TRY_VOID(set_action_route(store, info.action, route, model));
  }
  return ok();
}

// The pointer parameter is unnamed and only selects the overload. The shape is built on the first
// call and shared afterwards.
const JsonOut<ActionRow>& json_out(const ActionRow*) {
  static const auto shape = JsonOut<ActionRow>("ActionRow")
                                .field("id", &ActionRow::id)
                                .field("label", &ActionRow::label)
                                .field("blurb", &ActionRow::blurb)
                                .field("allowed", &ActionRow::allowed)
                                .field("locked", &ActionRow::locked)
                                .field("route", &ActionRow::route)
                                .field("model", &ActionRow::model)
                                .field("needsChoice", &ActionRow::needs_choice);
  return shape;
}

std::vector<ActionRow> action_rows(store::Store& store) {
  std::vector<ActionRow> rows;
  for (const ActionInfo& info : action_table()) {
    ActionRow row;
    row.id = info.action;
    row.label = std::string(info.label);
    row.blurb = std::string(info.blurb);
    row.allowed = info.allowed;
    if (info.locked) row.locked = std::string(*info.locked);
    row.route = route_for_action(store, info.action);
    row.model = model_for_action(store, info.action);
    // Only the agents row can ask for a choice, and it does so when agents_route fails, even
    // though row.route still shows a route.
    row.needs_choice = info.action == Action::kAgents && !agents_route(store);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The checks run from setup to quota: a key or CLI must be there before the daily cap is looked
// at. None means ready.
std::optional<std::string> provider_readiness(store::Store* store, Provider provider) {
  const bool claude = provider == Provider::kClaude;
  if (provider_flavour(store, provider) == Flavour::kApi) {
    if (!platform::load_provider_api_key(provider)) {
      return "No " + std::string(api_label(provider)) + " key is saved. Add one in Integrations \u203a AI, or switch to the " +
             (claude ? "Claude CLI" : "Codex CLI") + ".";
    }
  } else if (!(claude ? find_claude_cli() : find_codex_cli())) {
    // A specific complaint about the binary is preferred to the general "not found" sentence.
    if (auto problem = claude ? check_claude_bin() : check_codex_bin()) return problem;
    return claude ? std::string("The Claude CLI was not found on this machine. Install it, or add an Anthropic key in "
                                "Integrations \u203a AI.")
                  : std::string("The Codex CLI was not found on this machine. Install it (npm i -g @openai/codex), or "
                                "add an OpenAI key in Integrations \u203a AI.");
  }
  return check_daily_cap(store, provider);
}

ProviderStatus provider_status(store::Store& store, Provider provider) {
  const bool claude = provider == Provider::kClaude;
  ProviderStatus status;
  status.provider = provider;
  const auto chosen = setting(store, claude ? store::kClaudeBin : store::kCodexBin);
  const auto why = provider_readiness(&store, provider);
  status.flavour = provider_flavour(&store, provider);
  // The CLI fields are filled even when the provider is reached by key. Paths may hold bytes that
  // are not UTF-8, which JSON text cannot carry, so the path is repaired first.
  if (auto path = claude ? find_claude_cli() : find_codex_cli()) status.cli_path = make_valid_utf8(*path);
  // The source says whether a path is saved, not whether a CLI was found there.
  status.cli_source = chosen ? CliSource::kSetting : CliSource::kAuto;
  status.cli_problem = claude ? check_claude_bin() : check_codex_bin();
  status.has_key = platform::load_provider_api_key(provider).has_value();
  status.cap_per_day = provider_daily_cap(&store, provider);
  status.used_today = tokens_used_today(&store, provider);
  // Both ready and why come from the one readiness answer, so they cannot disagree.
  status.ready = !why;
  status.why = why;
  return status;
}

const JsonOut<AiConfig>& json_out(const AiConfig*) {
  static const auto shape = JsonOut<AiConfig>("AiConfig")
                                .field("actions", &AiConfig::actions)
                                .field("claude", &AiConfig::claude)
                                .field("openai", &AiConfig::openai);
  return shape;
}

AiConfig ai_config_view(store::Store& store) {
  // The values must follow the member order of AiConfig; both statuses have the same type, so a
  // swap would still compile.
  return {action_rows(store), provider_status(store, Provider::kClaude), provider_status(store, Provider::kOpenai)};
}

CliStatus claude_cli_info(store::Store* store) {
  CliStatus status;
  std::optional<std::string> chosen;
  if (store != nullptr) chosen = setting(*store, store::kClaudeBin);
  if (auto path = find_claude_cli()) status.path = make_valid_utf8(*path);
  // Without a store, chosen stays empty and the source is automatic.
  status.source = chosen ? CliSource::kSetting : CliSource::kAuto;
  status.problem = check_claude_bin();
  status.chosen = chosen;
  return status;
}

}  // namespace kelm::model
