#pragma once
// The AI settings commands of the page (where each action runs, how each provider is reached,
// caps, the global route and Claude model, the `claude` agent's path) and the background-reading
// commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/row.h"
#include "model/budget.h"
#include "model/records.h"

namespace kelm::model {

struct SetAiActionArgs {
  Action action = Action::kChat;
  Route route = Route::kLocal;
  std::optional<std::string> model;
};
const JsonRecord<SetAiActionArgs>& json_shape(const SetAiActionArgs*);

struct SetAiAllArgs {
  Route route = Route::kLocal;
  std::optional<std::string> model;
};
const JsonRecord<SetAiAllArgs>& json_shape(const SetAiAllArgs*);

struct ProviderFlavourArgs {
  Provider provider = Provider::kClaude;
  Flavour flavour = Flavour::kCli;
};
const JsonRecord<ProviderFlavourArgs>& json_shape(const ProviderFlavourArgs*);

struct ProviderCapArgs {
  Provider provider = Provider::kClaude;
  std::optional<std::uint64_t> tokens;
};
const JsonRecord<ProviderCapArgs>& json_shape(const ProviderCapArgs*);

struct ProviderKeyArgs {
  Provider provider = Provider::kClaude;
  std::optional<std::string> key;
};
const JsonRecord<ProviderKeyArgs>& json_shape(const ProviderKeyArgs*);

struct ProviderCliArgs {
  Provider provider = Provider::kClaude;
  std::optional<std::string> path;
};
const JsonRecord<ProviderCliArgs>& json_shape(const ProviderCliArgs*);

struct RouteArgs {
  Route route = Route::kLocal;
};
const JsonRecord<RouteArgs>& json_shape(const RouteArgs*);

struct ModelArgs {
  std::optional<std::string> model;
};
const JsonRecord<ModelArgs>& json_shape(const ModelArgs*);

struct PathArgs {
  std::optional<std::string> path;
};
const JsonRecord<PathArgs>& json_shape(const PathArgs*);

// The pace as text: a name that is no pace is refused with the pace's own sentence.
struct PaceArgs {
  std::string pace;
};
const JsonRecord<PaceArgs>& json_shape(const PaceArgs*);

std::vector<command::Row> commands();

}  // namespace kelm::model
