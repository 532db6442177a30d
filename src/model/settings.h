#pragma once
// Where each action runs and on which model, and how each paid provider is reached and whether it
// can take a call now: the settings behind the AI settings view, read afresh at every use. Reading
// never fails (unreadable settings fall back); writing answers the store's sentence.

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "model/records.h"
#include "store/store.h"

namespace kelm::model {

// global_route: local when unset or not a route name; the store's error when it cannot be read.
Result<Route> load_global_route(store::Store& store);

Route route_for_action(store::Store& store, Action action);
std::optional<std::string> model_for_action(store::Store& store, Action action);
// Agents never run on Kelm AI: "Agents can't run on Kelm AI. Choose where they run in
// Integrations › AI." when their route would be kelm.
Result<Route> agents_route(store::Store& store);

// "LABEL cannot run on ROUTE." when the action does not allow the route; a locked action stores
// only its model; a model that does not fit the route removes the stored one.
Result<void> set_action_route(store::Store& store, Action action, Route route, const std::optional<std::string>& model);
// Every unlocked action that allows the route.
Result<void> set_all_routes(store::Store& store, Route route, const std::optional<std::string>& model);

struct ActionRow {
  Action id = Action::kChat;
  std::string label;
  std::string blurb;
  std::vector<Route> allowed;
  std::optional<std::string> locked;
  Route route = Route::kLocal;
  std::optional<std::string> model;
  bool needs_choice = false;
};
const JsonOut<ActionRow>& json_out(const ActionRow*);
std::vector<ActionRow> action_rows(store::Store& store);

// None when the provider can take a call now; otherwise the first reason: no key (api), no agent
// (cli), or the daily cap.
std::optional<std::string> provider_readiness(store::Store* store, Provider provider);
ProviderStatus provider_status(store::Store& store, Provider provider);

struct AiConfig {
  std::vector<ActionRow> actions;
  ProviderStatus claude;
  ProviderStatus openai;
};
const JsonOut<AiConfig>& json_out(const AiConfig*);
AiConfig ai_config_view(store::Store& store);

// The `claude` agent as the settings view shows it; without a store no chosen path is read.
CliStatus claude_cli_info(store::Store* store);

}  // namespace kelm::model
