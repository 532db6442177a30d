#pragma once
// The gate in front of the dispatcher for the page's calls: a name beginning "plugin:" is a shell
// operation, run only when the configuration record grants it to the window "main" (event listen
// and unlisten, the native file dialog); any other name goes to the commands unchecked.

#include "app/config_record.h"
#include "command/call.h"
#include "command/host.h"

namespace kelm::app {

// The record and the host must outlive the handler. Calls may arrive on any thread.
command::CallHandler page_call_handler(const ConfigRecord& record, command::Host& host, command::CallHandler commands);

}  // namespace kelm::app
