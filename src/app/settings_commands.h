#pragma once
// The shell's small settings commands: integration consent (integrations_status, set_integration),
// the account environment in use (environment), opening a web link from a message
// (open_external) and where telemetry goes (otel_state). Each body answers its JSON or the
// sentence the page shows.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.h"
#include "core/result.h"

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
shell::Json to_json(const Integration& integration);

// Records the founder's choice for any id (neither checked nor trimmed) in one upsert stamped with
// now_rfc3339: the first switch-on fills opted_in_at, which no later call clears; a switch-off
// sets revoked_at, which a later switch-on keeps. Errors are the store's text.
Result<void> upsert_integration(store::Store& store, std::string_view id, bool enabled);

// The WhatsApp desktop application's folder under HOME; none when HOME is not set.
std::optional<std::string> whatsapp_container_dir();
// Whether its message store "ChatStorage.sqlite" exists.
bool whatsapp_store_path();

// The checks of open_external on the trimmed link: the sentence that refuses it, or the link to
// hand to the desktop's handler.
Result<std::string> external_link(std::string_view url);

boost::asio::awaitable<CommandAnswer> integrations_status(CommandCall call);
boost::asio::awaitable<CommandAnswer> set_integration(CommandCall call);
boost::asio::awaitable<CommandAnswer> environment(CommandCall call);
boost::asio::awaitable<CommandAnswer> open_external(CommandCall call);
boost::asio::awaitable<CommandAnswer> otel_state(CommandCall call);

}  // namespace kelm::app
