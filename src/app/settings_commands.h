#pragma once
// The shell's small settings commands: integration consent (integrations_status, set_integration),
// the WhatsApp import on request and its erasure (whatsapp_sync, whatsapp_forget),
// the account environment in use (environment), opening a web link from a message
// (open_external) and where telemetry goes (otel_state). Each body answers its JSON or the
// sentence the page shows.

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/row.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "ingest/whatsapp_import.h"

namespace kelm::store {
class Store;
}

namespace kelm::app {

// One integration as the settings page shows it: {id, enabled, optedInAt, available}.
struct Integration {
  std::string id;
  bool enabled = false;
  std::optional<std::string> opted_in_at;  // the first opt-in instant, kept across revokes
  bool available = false;                  // whether the source can be read on this computer
};
const JsonOut<Integration>& json_out(const Integration*);

// Records the founder's choice for any id (neither checked nor trimmed) in one upsert stamped with
// the clock's instant: the first switch-on fills opted_in_at, which no later call clears; a
// switch-off sets revoked_at, which a later switch-on keeps. Errors are the store's text.
Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled,
                                const Clock& clock = process_clock());

// The checks of open_external on the trimmed link: the sentence that refuses it, or the link to
// hand to the desktop's handler.
Result<std::string> external_link(std::string_view url);

// The environment command's answer: the account service in use and whether its identity and API
// sides share one database (null when that could not be told).
struct EnvironmentInfo {
  std::string id;
  std::string api;
  bool production = true;
  std::optional<std::string> db;
};
const JsonOut<EnvironmentInfo>& json_out(const EnvironmentInfo*);

// Where telemetry goes and how many facts wait to be sent.
struct OtelState {
  std::optional<std::string> endpoint;
  std::int64_t waiting = 0;
};
const JsonOut<OtelState>& json_out(const OtelState*);

struct SetIntegrationArgs {
  std::string id;
  bool enabled = false;
};
const JsonRecord<SetIntegrationArgs>& json_shape(const SetIntegrationArgs*);

struct OpenExternalArgs {
  std::string url;
};
const JsonRecord<OpenExternalArgs>& json_shape(const OpenExternalArgs*);

using command::CommandContext;
using command::NoArgs;
using command::Reply;

boost::asio::awaitable<Reply<std::vector<Integration>>> integrations_status(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<void>> set_integration(CommandContext& context, SetIntegrationArgs args);
// One WhatsApp import into the index through a snapshot under the data folder; all false and zero
// without reading anything when HOME is not set.
boost::asio::awaitable<Reply<ingest::WhatsAppStatus>> whatsapp_sync(CommandContext& context, NoArgs);
// Deletes every imported WhatsApp message; answers how many. The consent row stays.
boost::asio::awaitable<Reply<std::uint64_t>> whatsapp_forget(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<EnvironmentInfo>> environment(CommandContext& context, NoArgs);
boost::asio::awaitable<Reply<void>> open_external(CommandContext& context, OpenExternalArgs args);
boost::asio::awaitable<Reply<OtelState>> otel_state(CommandContext& context, NoArgs);

}  // namespace kelm::app
