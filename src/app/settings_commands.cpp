/*
 * Answers calls about the WhatsApp consent, import and removal, the opening of web links, and the
 * environment and telemetry state. The json_out and json_shape functions name the fields of
 * replies and arguments. Commands that need the store get it from the context's index and end
 * early when that fails; the helpers here take the store's lock for their own short piece of work,
 * so no command in this file holds it while it waits.
 */
#include "app/settings_commands.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/endpoints.h"
#include "app/setup.h"
#include "cloud/endpoints.h"
#include "cloud/health.h"
#include "core/bounds.h"
#include "core/text.h"
#include "core/time.h"
#include "index/forget.h"
#include "index/mail_queries.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "store/usage_queries.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

// The one id that set_integration accepts, and the key of the row that whatsapp_integration reads
// back.
constexpr std::string_view kWhatsApp = "whatsapp";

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

// Each read takes the lock in its own block, which lets go of it before the next one asks. The
// last block ends before the look for WhatsApp's own store, so that check runs without holding up
// other users of the lock.
Result<Integration> whatsapp_integration(store::Store& store) {
  Integration integration;
  integration.id = std::string(kWhatsApp);
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(integration.enabled, index::integration_enabled(lock, kWhatsApp));
  }
  {
    // A separate hold: a concurrent set_integration may fall between the two reads.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(integration.opted_in_at, index::integration_opted_in_at(lock, kWhatsApp));
  }
  // Looked up on every call and independent of the consent: an integration can be enabled while it
  // is not available, and the other way round.
  integration.available = ingest::whatsapp_store_exists();
  return integration;
}

// Every failure on the way (no index, a store that does not open, a lock or a query that fails)
// counts as 0, so that otel_state can still answer. A 0 therefore does not prove that nothing is
// waiting.
std::int64_t waiting_facts(const CommandContext& context) {
  const auto& index = context.index;
  if (!index) return 0;
  auto store = index->get();
  if (!store) return 0;
  auto lock = store::lock_store(store->get());
  if (!lock) return 0;
  return store::unexported_fact_count(*lock).value_or(0);
}

}  // namespace

// The pointer argument is never read; its type alone picks the overload. The shape is a
// function-local static, built once at the first call and shared by later ones, which is why a
// reference can be returned.
const JsonOut<Integration>& json_out(const Integration*) {
  static const auto shape = JsonOut<Integration>("Integration")
                                .field("id", &Integration::id)
                                .field("enabled", &Integration::enabled)
                                .field("optedInAt", &Integration::opted_in_at)
                                .field("available", &Integration::available);
  return shape;
}

// A free-form reply: members in name order.
const JsonOut<EnvironmentInfo>& json_out(const EnvironmentInfo*) {
  static const auto shape = JsonOut<EnvironmentInfo>("EnvironmentInfo")
                                .field("api", &EnvironmentInfo::api)
                                .field("db", &EnvironmentInfo::db)
                                .field("id", &EnvironmentInfo::id)
                                .field("production", &EnvironmentInfo::production);
  return shape;
}

const JsonOut<OtelState>& json_out(const OtelState*) {
  static const auto shape = JsonOut<OtelState>("OtelState")
                                .field("endpoint", &OtelState::endpoint)
                                .field("waiting", &OtelState::waiting);
  return shape;
}

const JsonRecord<SetIntegrationArgs>& json_shape(const SetIntegrationArgs*) {
  static const auto shape = JsonRecord<SetIntegrationArgs>("struct SetIntegrationArgs")
                                .field("id", &SetIntegrationArgs::id)
                                .field("enabled", &SetIntegrationArgs::enabled);
  return shape;
}

const JsonRecord<OpenExternalArgs>& json_shape(const OpenExternalArgs*) {
  static const auto shape = JsonRecord<OpenExternalArgs>("struct OpenExternalArgs").field("url", &OpenExternalArgs::url);
  return shape;
}

// The parameters are bound in the order of ?1, ?2 and ?3, and the single instant serves whichever
// column the statement fills. For example, a first switch-on stores the opt-in and leaves the
// revoke null; a later switch-off sets only the revoke; switching on again changes nothing but the
// flag.
Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled,
                                const Clock& clock) {
  const std::string now = clock.now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kUpsertIntegration));
  KELM_TRY_VOID(statement.bind_all(id, enabled, now));
  return statement.run();
}

// Answers the link without its surrounding blanks, so callers should open the result and not the
// text they passed in.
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

asio::awaitable<Reply<std::vector<Integration>>> integrations_status(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(Integration integration, whatsapp_integration(store));
  co_return std::vector<Integration>{std::move(integration)};
}

// Consent is kept only for a source Kelm can read: a row for any other id would be a choice about
// nothing, kept for ever.
asio::awaitable<Reply<void>> set_integration(CommandContext& context, SetIntegrationArgs args) {
  if (args.id != kWhatsApp) {
    co_return command::refuse("no integration called `" + quoted_value(args.id) + "`: Kelm has only `" +
                              std::string(kWhatsApp) + "`");
  }
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return upsert_integration(store, args.id, args.enabled, context.clock);
}

asio::awaitable<Reply<ingest::WhatsAppStatus>> whatsapp_sync(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  const std::filesystem::path base = data_folder();
  auto container = ingest::whatsapp_container_dir();
  // Without a WhatsApp container the reply is a default status and not an error, and no import is
  // started.
  if (!container) co_return ingest::WhatsAppStatus{};
  // The lambda borrows the store, the container and the base folder by reference, so the import
  // has to finish before this coroutine's frame goes away.
  co_return runtime::run_blocking([&] { return ingest::import_whatsapp(store, *container, base); });
}

asio::awaitable<Reply<std::uint64_t>> whatsapp_forget(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(std::int64_t deleted, index::forget_whatsapp(store));
  // A negative count becomes 0 before the cast; -1 would otherwise turn into 18446744073709551615.
  co_return static_cast<std::uint64_t>(deleted < 0 ? 0 : deleted);
}

asio::awaitable<Reply<void>> open_external(CommandContext& context, OpenExternalArgs args) {
  // The check comes before the host is involved, so a refused link never reaches the desktop's
  // handler.
  KELM_CO_TRY(std::string link, external_link(args.url));
  // The host starts the desktop's handler with the link as one argument and does not wait for it.
  auto opened = context.host.open_url(link);
  if (!opened) co_return command::refuse("could not open your browser: " + opened.error());
  co_return Reply<void>();
}

asio::awaitable<Reply<EnvironmentInfo>> environment(CommandContext&, NoArgs) {
  const cloud::BaseUrls bases = cloud::env_base_urls();
  // Local-only mode makes no request and answers inconclusive.
  const cloud::BackendCheck check = co_await cloud::check_backends();
  // Null when the check ended in anything but agreement between the backends; the database field
  // then keeps its default, and the rest of the reply is still filled in.
  const auto* same = std::get_if<cloud::Consistent>(&check);
  EnvironmentInfo info;
  info.id = bases.identity;
  info.api = bases.api;
  // Decided by the text of the identity address alone: one that contains "staging" is not
  // production, and every other one is.
  info.production = bases.identity.find("staging") == std::string::npos;
  if (same) info.db = same->db;
  co_return info;
}

asio::awaitable<Reply<OtelState>> otel_state(CommandContext& context, NoArgs) {
  OtelState state;
  const std::string endpoint = trim(endpoints().telemetry);
  // An endpoint that is empty or only blanks leaves the field at its default; the waiting facts
  // are counted either way.
  if (!endpoint.empty()) state.endpoint = endpoint;
  state.waiting = waiting_facts(context);
  co_return state;
}

}  // namespace kelm::app
