#pragma once
// The application's own commands: settings and integrations, diagnostics and problem reports,
// updates, weather, signing out, reaching a running agent turn and the model catalogue.

#include <vector>

#include "command/row.h"

namespace kelm::app {

std::vector<command::Row> app_commands();

}  // namespace kelm::app
