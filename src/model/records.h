#pragma once
// The vocabulary of model routing: where a model call runs (Route), what it is for (Action), how a
// paid provider is reached (Flavour), the request, answer and failure of a one-shot call, and the
// records in which the settings view shows routes, providers and the `claude` agent.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "platform/keychain.h"

namespace kelm::platform {
// Read by the strict reader from "claude" or "openai" (found by argument-dependent lookup).
const JsonEnum<Provider>& json_shape(const Provider*);
}  // namespace kelm::platform

namespace kelm::model {

enum class Route : std::uint8_t { kLocal, kClaude, kKelm, kOpenai };
inline constexpr std::array kRoutes = {Route::kLocal, Route::kClaude, Route::kKelm, Route::kOpenai};
std::string_view to_string(Route route);     // "local", "claude", "kelm", "openai"
std::string_view route_label(Route route);   // "Local LLM", "Claude", "Kelm AI", "OpenAI"
// Exact bytes: no trimming, no case folding.
std::optional<Route> route_from_name(std::string_view name);
const JsonEnum<Route>& json_shape(const Route*);
// An agent's stored route: "default" is none; any other word must be a route name
// ("unknown route `WORD`").
Result<std::optional<Route>> agent_route_from_text(std::string_view text);

enum class Action : std::uint8_t { kChat, kAgents, kBrief, kQuests, kMail };
inline constexpr std::array kActions = {Action::kChat, Action::kAgents, Action::kBrief, Action::kQuests,
                                        Action::kMail};
std::string_view to_string(Action action);  // "chat", "agents", "brief", "quests", "mail"
const JsonEnum<Action>& json_shape(const Action*);

// The two paid providers; their keys are kept in the credential store.
using Provider = platform::Provider;
inline constexpr std::array kProviders = {Provider::kClaude, Provider::kOpenai};
std::string_view provider_label(Provider provider);  // "Claude", "OpenAI"
std::string_view api_label(Provider provider);       // "Anthropic", "OpenAI"
std::optional<Provider> provider_of(Route route);    // claude and openai only
Route route_of(Provider provider);

// How a provider is reached: its command-line agent, or its API with a saved key.
enum class Flavour : std::uint8_t { kCli, kApi };
std::string_view to_string(Flavour flavour);  // "cli", "api"
const JsonEnum<Flavour>& json_shape(const Flavour*);

// One prompt in, one finished answer out. The route is a separate argument of the call.
struct ModelRequest {
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::string> model;  // none: the route's default
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> context_size;  // local route only
  std::optional<float> temperature;
};

// The temperature as the decimal it was written as (0.2f goes out as 0.2, not as the nearest
// double of the float, 0.20000000298023224): the shortest text that reads back as the same float.
double decimal_temperature(float temperature);

struct ModelReply {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string text;   // trimmed; never empty
  Route route = Route::kLocal;  // the route that answered
  std::string model;  // the label of the model that answered
  std::optional<std::string> thread_id;  // kelm route only
  std::uint64_t ms = 0;                  // the whole call, as the router measured it
  bool truncated = false;                // the local server stopped at the output-token limit
};

// A failed model call says two things. Its kind says what the caller does next: Unavailable, the
// route cannot serve now and a pass stops its run; Empty and Failed, this one call failed and a
// pass counts one failed item and goes on. Its cause says what failed, in the program's one
// vocabulary of failures (core/result.h): a connection that timed out, a model not installed, a
// session that is gone; that is what facts record and the page is told.
struct ModelError {
  enum class Kind : std::uint8_t { kUnavailable, kEmpty, kFailed };
  ModelError() = default;
  ModelError(Kind kind_, std::string message_, std::optional<std::string> detail_ = std::nullopt)
      : kind(kind_), message(std::move(message_)), detail(std::move(detail_)) {}
  ModelError(Kind kind_, ErrorKind cause_, std::string message_,
             std::optional<std::string> detail_ = std::nullopt)
      : kind(kind_), cause(cause_), message(std::move(message_)), detail(std::move(detail_)) {}
  Kind kind = Kind::kFailed;
  ErrorKind cause = ErrorKind::kOther;
  std::string message;  // a complete sentence for the founder
  // The words of the layer below (the HTTP client's, the JSON reader's) that the sentence leaves
  // out; kept in the debug-call log beside it, never shown.
  std::optional<std::string> detail;
};
std::string_view to_string(ModelError::Kind kind);  // "Unavailable", "Empty", "Failed"
// The sentence, of the cause's kind.
inline Error to_error(const ModelError& error) { return Error(error.cause, error.message); }

template <class T>
using ModelResult = std::expected<T, ModelError>;
inline std::unexpected<ModelError> model_fail(ModelError::Kind kind, std::string message) {
  return std::unexpected(ModelError{kind, std::move(message), std::nullopt});
}
inline std::unexpected<ModelError> model_fail(ModelError::Kind kind, std::string message,
                                              std::string detail) {
  return std::unexpected(ModelError{kind, std::move(message), std::move(detail)});
}
inline std::unexpected<ModelError> model_fail(ModelError::Kind kind, ErrorKind cause,
                                              std::string message) {
  return std::unexpected(ModelError{kind, cause, std::move(message)});
}
inline std::unexpected<ModelError> model_fail(ModelError::Kind kind, ErrorKind cause,
                                              std::string message, std::string detail) {
  return std::unexpected(ModelError{kind, cause, std::move(message), std::move(detail)});
}
// What the debug-call log keeps of a failure: the sentence, and the detail after it in brackets.
std::string logged_error(const ModelError& error);

// Whether an agent's path was found on this machine or saved by the founder.
enum class CliSource : std::uint8_t { kAuto, kSetting };
std::string_view to_string(CliSource source);  // "auto", "setting"

// Where the `claude` agent is, as the settings view shows it.
struct CliStatus {
  std::optional<std::string> path;
  CliSource source = CliSource::kAuto;
  std::optional<std::string> problem;
  std::optional<std::string> chosen;
};
const JsonOut<CliStatus>& json_out(const CliStatus*);

struct RouteStatus {
  Route route = Route::kLocal;
  bool ready = false;
  std::optional<std::string> why;
  std::vector<std::string> models;
};
const JsonOut<RouteStatus>& json_out(const RouteStatus*);

struct ProviderStatus {
  Provider provider = Provider::kClaude;
  Flavour flavour = Flavour::kCli;
  std::optional<std::string> cli_path;
  CliSource cli_source = CliSource::kAuto;
  std::optional<std::string> cli_problem;
  bool has_key = false;
  std::optional<std::uint64_t> cap_per_day;
  std::uint64_t used_today = 0;
  bool ready = false;
  std::optional<std::string> why;
};
const JsonOut<ProviderStatus>& json_out(const ProviderStatus*);

// The fixed table of the five actions.
struct ActionInfo {
  Action action;
  std::string_view label;
  std::string_view blurb;
  std::vector<Route> allowed;  // in order; the first is where a disallowed choice falls back
  std::optional<std::string_view> locked;
};
const std::vector<ActionInfo>& action_table();
const ActionInfo& action_info(Action action);

// claude: "claude-…"; openai: "gpt-…"; local: neither; kelm: never.
bool model_fits_route(Route route, std::string_view model);

}  // namespace kelm::model
