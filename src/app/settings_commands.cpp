#include "app/settings_commands.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/endpoints.h"
#include "cloud/endpoints.h"
#include "cloud/health.h"
#include "core/text.h"
#include "core/time.h"
#include "store/ledger_queries.h"
#include "store/mail_queries.h"
#include "store/store.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kWhatsApp = "whatsapp";

CommandAnswer answer(Result<shell::Json> result) {
  if (!result) return std::unexpected(shell::Json(std::move(result).error()));
  return std::move(*result);
}

// A new row takes the call's flag and one of the two instants; an existing row keeps its first
// opt-in (filling it only on a switch-on when it was never set) and its last revoke on a switch-on.
constexpr std::string_view kUpsertIntegration = R"sql(
  INSERT INTO integrations (id, enabled, opted_in_at, revoked_at)
  VALUES (?1, ?2, CASE WHEN ?2 = 1 THEN ?3 END, CASE WHEN ?2 = 0 THEN ?3 END)
  ON CONFLICT(id) DO UPDATE SET
    enabled = excluded.enabled,
    opted_in_at = CASE WHEN integrations.opted_in_at IS NULL AND excluded.enabled = 1
                       THEN ?3 ELSE integrations.opted_in_at END,
    revoked_at = CASE WHEN excluded.enabled = 0 THEN ?3 ELSE integrations.revoked_at END
)sql";

Result<Integration> whatsapp_integration(store::Store& store) {
  Integration integration;
  integration.id = std::string(kWhatsApp);
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(integration.enabled, store::integration_enabled(lock, kWhatsApp));
  }
  {
    // A separate hold: a concurrent set_integration may fall between the two reads.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(integration.opted_in_at, store::integration_opted_in_at(lock, kWhatsApp));
  }
  integration.available = whatsapp_store_path();
  return integration;
}

Result<shell::Json> integrations_status_body(const CommandCall& call) {
  KELM_TRY(store::Store & store, call.app->index()->get());
  KELM_TRY(Integration integration, whatsapp_integration(store));
  shell::Json list = shell::Json::array();
  list.push_back(to_json(integration));
  return list;
}

Result<shell::Json> set_integration_body(const CommandCall& call) {
  KELM_TRY(std::string id, string_arg(call, "id"));
  KELM_TRY(bool enabled, bool_arg(call, "enabled"));
  KELM_TRY(store::Store & store, call.app->index()->get());
  KELM_TRY_VOID(upsert_integration(store, id, enabled));
  return shell::Json(nullptr);
}

std::int64_t waiting_facts(const CommandCall& call) {
  auto index = call.app->index();
  if (!index) return 0;
  auto store = index->get();
  if (!store) return 0;
  auto lock = store::lock_store(store->get());
  if (!lock) return 0;
  return store::unexported_fact_count(*lock).value_or(0);
}

}  // namespace

shell::Json to_json(const Integration& integration) {
  shell::Json json;
  json["id"] = integration.id;
  json["enabled"] = integration.enabled;
  json["optedInAt"] = integration.opted_in_at ? shell::Json(*integration.opted_in_at) : shell::Json(nullptr);
  json["available"] = integration.available;
  return json;
}

Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled) {
  const std::string now = now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kUpsertIntegration));
  KELM_TRY_VOID(statement.bind_all(id, enabled, now));
  return statement.run();
}

std::optional<std::string> whatsapp_container_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return (std::filesystem::path(home) / "Library" / "Group Containers/group.net.whatsapp.WhatsApp.shared").string();
}

bool whatsapp_store_path() {
  auto folder = whatsapp_container_dir();
  if (!folder) return false;
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(*folder) / "ChatStorage.sqlite", error);
}

Result<std::string> external_link(std::string_view url) {
  std::string link = trim(url);
  // The scheme must be written in lower case; a link in capitals is not repaired.
  if (!link.starts_with("https://") && !link.starts_with("http://")) {
    return fail("only http and https links open from a message");
  }
  const std::string rest = link.substr(link.find("//") + 2);
  if (trim(rest).empty() || rest.front() == '/') return fail("that link has no host");
  return link;
}

asio::awaitable<CommandAnswer> integrations_status(CommandCall call) {
  co_return answer(integrations_status_body(call));
}

asio::awaitable<CommandAnswer> set_integration(CommandCall call) { co_return answer(set_integration_body(call)); }

asio::awaitable<CommandAnswer> open_external(CommandCall call) {
  auto url = string_arg(call, "url");
  if (!url) co_return std::unexpected(shell::Json(url.error()));
  auto link = external_link(*url);
  if (!link) co_return std::unexpected(shell::Json(link.error()));
  // The host starts the desktop's handler with the link as one argument and does not wait for it.
  auto opened = call.app->host().open_url(*link);
  if (!opened) co_return std::unexpected(shell::Json("could not open your browser: " + opened.error()));
  co_return shell::Json(nullptr);
}

asio::awaitable<CommandAnswer> environment(CommandCall) {
  const cloud::BaseUrls bases = cloud::env_base_urls();
  // Local-only mode makes no request and answers inconclusive.
  const cloud::BackendCheck check = co_await cloud::check_backends();
  const auto* same = std::get_if<cloud::Consistent>(&check);
  // A free-form reply: members sorted by name.
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = bases.identity;
  reply["api"] = bases.api;
  reply["production"] = bases.identity.find("staging") == std::string::npos;
  reply["db"] = same ? nlohmann::json(same->db) : nlohmann::json(nullptr);
  co_return shell::Json::parse(reply.dump());
}

asio::awaitable<CommandAnswer> otel_state(CommandCall call) {
  shell::Json state;
  const std::string endpoint = trim(endpoints().telemetry);
  state["endpoint"] = endpoint.empty() ? shell::Json(nullptr) : shell::Json(endpoint);
  state["waiting"] = waiting_facts(call);
  co_return state;
}

}  // namespace kelm::app
