/*
 * Lists the application's own commands as rows, each tying a handler, fixed at compile time as a
 * template argument, to the name it is called by. The handlers are declared in the included
 * headers, and none has its body here. The gathered table adds these rows before the other
 * subsystems' rows, so on a name clash these are kept.
 */
#include "app/commands.h"

#include "app/diagnostics.h"
#include "app/owner_address_commands.h"
#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "app/updater.h"
#include "app/weather.h"

namespace kelm::app {

std::vector<command::Row> app_commands() {
  using command::async_row;
  using command::sync_row;
  // The command's name is a string separate from the handler's, so renaming a function leaves the
  // command's name as it was, and a changed string changes what callers must send.
  return {
      // Settings, integrations, diagnostics, updates and weather
      sync_row<&debug_calls>("debug_calls", "index"),
      async_row<&environment>("environment", ""),
      async_row<&forget_debug_calls>("forget_debug_calls", "index"),
      async_row<&integrations_status>("integrations_status", "index"),
      async_row<&open_external>("open_external", ""),
      async_row<&otel_state>("otel_state", "index"),
      async_row<&owner_addresses>("owner_addresses", "index"),
      async_row<&owner_alias_add>("owner_alias_add", "index"),
      async_row<&owner_alias_remove>("owner_alias_remove", "index"),
      async_row<&report_send>("report_send", "app auth index"),
      async_row<&set_integration>("set_integration", "index"),
      async_row<&update_install>("update_install", "app"),
      sync_row<&update_relaunch>("update_relaunch", "app"),
      async_row<&update_standing>("update_standing", "app"),
      async_row<&weather>("weather", ""),
      async_row<&whatsapp_forget>("whatsapp_forget", "index"),
      async_row<&whatsapp_sync>("whatsapp_sync", "app index"),
      // Signing out, the running turns and the model catalogue, answered by the shell itself
      sync_row<&sign_out>("sign_out", "state"),
      sync_row<&cancel_run>("cancel_run", ""),
      sync_row<&steer_run>("steer_run", ""),
      sync_row<&resolve_approval>("resolve_approval", ""),
      sync_row<&model_catalogue>("model_catalogue", ""),
  };
}

}  // namespace kelm::app
