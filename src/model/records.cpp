/*
 * Turns the model layer's enums and status records into names, display labels and JSON shapes, and
 * reads a route back from its name. The names in the to_string functions appear again in the
 * JsonEnum shapes, so the two have to change together. Order matters as well: a shape is given
 * names without enumerators, and action_info uses an action's value as its row in action_table.
 * The shapes and the table are function-local statics, built at first use and then handed out by
 * reference.
 */
#include "model/records.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/bounds.h"

namespace kelm::platform {

// The pointer carries only a type, by which the overload is chosen; its value is never read.
const JsonEnum<Provider>& json_shape(const Provider*) {
  static const JsonEnum<Provider> shape("enum Provider", {"claude", "openai"});
  return shape;
}

}  // namespace kelm::platform

namespace kelm::model {

// Adds the detail in brackets when there is one, so a "failed" with the detail "timeout" becomes
// "failed (timeout)".
std::string logged_error(const ModelError& error) {
  if (!error.detail) return error.message;
  return error.message + " (" + *error.detail + ")";
}

// Gives the double that a person would write for this float. Widening 0.7f directly yields about
// 0.699999988, while to_chars writes the shortest text that reads back as the same float, "0.7",
// and reading that as a double yields 0.7.
double decimal_temperature(float temperature) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, temperature);
  // The plain widening is the fallback: it stands if the text cannot be written, and from_chars
  // leaves it alone if the text cannot be read.
  double decimal = static_cast<double>(temperature);
  if (written.ec == std::errc()) (void)std::from_chars(text, written.ptr, decimal);
  return decimal;
}

// These names are also what route_from_name accepts, so changing one changes which texts are
// understood. The return after the switch covers a value that is none of the enumerators.
std::string_view to_string(Route route) {
  switch (route) {
    case Route::kLocal:
      return "local";
    case Route::kClaude:
      return "claude";
    case Route::kKelm:
      return "kelm";
    case Route::kOpenai:
      return "openai";
  }
  return "local";
}

std::string_view route_label(Route route) {
  switch (route) {
    case Route::kLocal:
      return "Local LLM";
    case Route::kClaude:
      return "Claude";
    case Route::kKelm:
      return "Kelm AI";
    case Route::kOpenai:
      return "OpenAI";
  }
  return "Local LLM";
}

// Searches kRoutes by to_string, so there is no second table to keep in step. The match is exact,
// and a route left out of kRoutes could not be found by name.
std::optional<Route> route_from_name(std::string_view name) {
  for (Route route : kRoutes) {
    if (to_string(route) == name) return route;
  }
  return std::nullopt;
}

const JsonEnum<Route>& json_shape(const Route*) {
  static const JsonEnum<Route> shape("enum Route", {"local", "claude", "kelm", "openai"});
  return shape;
}

// Has three outcomes: "default" succeeds with an empty optional, a route's name succeeds with that
// route, and other text fails with the text quoted. Callers must therefore tell an empty success
// from a failure.
Result<std::optional<Route>> agent_route_from_text(std::string_view text) {
  if (text == "default") return std::optional<Route>();
  if (auto route = route_from_name(text)) return std::optional<Route>(*route);
  return fail("unknown route `" + quoted_value(text) + "`");
}

std::string_view to_string(Action action) {
  switch (action) {
    case Action::kChat:
      return "chat";
    case Action::kAgents:
      return "agents";
    case Action::kBrief:
      return "brief";
    case Action::kQuests:
      return "quests";
    case Action::kMail:
      return "mail";
  }
  return "chat";
}

const JsonEnum<Action>& json_shape(const Action*) {
  static const JsonEnum<Action> shape("enum Action", {"chat", "agents", "brief", "quests", "mail"});
  return shape;
}

// Differs from api_label for Claude only: this one names the assistant, the other the company
// behind the API.
std::string_view provider_label(Provider provider) {
  return provider == Provider::kClaude ? "Claude" : "OpenAI";
}
std::string_view api_label(Provider provider) {
  return provider == Provider::kClaude ? "Anthropic" : "OpenAI";
}

// The local and Kelm routes have no provider, so callers must be ready for none. For the other two
// this undoes route_of.
std::optional<Provider> provider_of(Route route) {
  if (route == Route::kClaude) return Provider::kClaude;
  if (route == Route::kOpenai) return Provider::kOpenai;
  return std::nullopt;
}

Route route_of(Provider provider) { return provider == Provider::kClaude ? Route::kClaude : Route::kOpenai; }

std::string_view to_string(Flavour flavour) {
  switch (flavour) {
    case Flavour::kCli:
      return "cli";
    case Flavour::kApi:
      return "api";
  }
  return "cli";
}

const JsonEnum<Flavour>& json_shape(const Flavour*) {
  static const JsonEnum<Flavour> shape("enum Flavour", {"cli", "api"});
  return shape;
}

std::string_view to_string(CliSource source) {
  switch (source) {
    case CliSource::kAuto:
      return "auto";
    case CliSource::kSetting:
      return "setting";
  }
  return "auto";
}

// Capitalised, unlike the other names in these functions, and an unknown value falls back to
// "Failed" rather than to the first enumerator.
std::string_view to_string(ModelError::Kind kind) {
  switch (kind) {
    case ModelError::Kind::kUnavailable:
      return "Unavailable";
    case ModelError::Kind::kEmpty:
      return "Empty";
    case ModelError::Kind::kFailed:
      return "Failed";
  }
  return "Failed";
}

const JsonOut<CliStatus>& json_out(const CliStatus*) {
  static const auto shape = JsonOut<CliStatus>("CliStatus")
                                .field("path", &CliStatus::path)
                                .field("source", &CliStatus::source)
                                .field("problem", &CliStatus::problem)
                                .field("chosen", &CliStatus::chosen);
  return shape;
}

const JsonOut<RouteStatus>& json_out(const RouteStatus*) {
  static const auto shape = JsonOut<RouteStatus>("RouteStatus")
                                .field("route", &RouteStatus::route)
                                .field("ready", &RouteStatus::ready)
                                .field("why", &RouteStatus::why)
                                .field("models", &RouteStatus::models);
  return shape;
}

// The keys are spelled out apart from the members, "cliPath" for cli_path, so renaming a member
// leaves the JSON as it was, while changing a key changes what its readers see.
const JsonOut<ProviderStatus>& json_out(const ProviderStatus*) {
  static const auto shape = JsonOut<ProviderStatus>("ProviderStatus")
                                .field("provider", &ProviderStatus::provider)
                                .field("flavour", &ProviderStatus::flavour)
                                .field("cliPath", &ProviderStatus::cli_path)
                                .field("cliSource", &ProviderStatus::cli_source)
                                .field("cliProblem", &ProviderStatus::cli_problem)
                                .field("hasKey", &ProviderStatus::has_key)
                                .field("capPerDay", &ProviderStatus::cap_per_day)
                                .field("usedToday", &ProviderStatus::used_today)
                                .field("ready", &ProviderStatus::ready)
                                .field("why", &ProviderStatus::why);
  return shape;
}

// The rows must stand in the order of the Action enumerators, because action_info finds them by
// position. Each row holds the action, its label, its description, the routes open to it and an
// optional note; only mail has a note, explaining why its single route is the local one.
const std::vector<ActionInfo>& action_table() {
  static const std::vector<ActionInfo> table = {
      {Action::kChat, "Chat", "Conversations with Kelm, and questions asked of a board.",
       {Route::kKelm, Route::kLocal, Route::kClaude, Route::kOpenai}, std::nullopt},
      {Action::kAgents, "Agents and tasks",
       "Work you hand to an agent. An agent set to its own model keeps it. Runs on this computer's loop, so "
       "not on Kelm AI.",
       {Route::kLocal, Route::kClaude, Route::kOpenai}, std::nullopt},
      {Action::kBrief, "Morning brief",
       "The brief, and the narrative of who you are it is written beside. Once a day.",
       {Route::kKelm, Route::kLocal, Route::kClaude, Route::kOpenai}, std::nullopt},
      {Action::kQuests, "Quests",
       "Long goals worked on in a folder, one session at a time. Needs a CLI: Claude or Codex.",
       {Route::kClaude, Route::kOpenai}, std::nullopt},
      {Action::kMail, "Reading mail",
       "Summaries, what you owe, and whether it was answered. Every conversation in your mailbox.",
       {Route::kLocal},
       "Always on this computer. Reading a whole mailbox on a paid model spends one call per conversation, "
       "unattended, and once drained a subscription in a day."},
  };
  return table;
}

// A new action needs its row at the matching place: a missing or misplaced one would give later
// actions the wrong routes, or an index past the end.
const ActionInfo& action_info(Action action) { return action_table()[static_cast<std::size_t>(action)]; }

// Judges by the prefix alone and does not ask whether the model exists. "claude-x" fits only the
// Claude route and "llama3:8b" only the local one, which takes whatever has neither prefix, an
// empty name included. The Kelm route accepts no model name.
bool model_fits_route(Route route, std::string_view model) {
  const bool claude = model.starts_with("claude-");
  const bool gpt = model.starts_with("gpt-");
  switch (route) {
    case Route::kClaude:
      return claude;
    case Route::kOpenai:
      return gpt;
    case Route::kLocal:
      return !claude && !gpt;
    case Route::kKelm:
      return false;
  }
  return false;
}

}  // namespace kelm::model
