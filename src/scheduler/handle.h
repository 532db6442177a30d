#pragma once
// What a pass and the scheduler reach of the running program: the runtime, the page's shell, the
// session, the store, the event sink, the clock and the logging stores. The composition root
// makes one for the scheduler and the pass after a sign-in; a command makes one from its context.
// Everything it refers to outlives every pass run through it.

#include <functional>
#include <memory>

#include "command/context.h"
#include "command/host.h"
#include "core/time.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Index;
class LogStores;
}
namespace kelm::cloud {
class AuthState;
}

namespace kelm::scheduler {

struct PassHandle {
  runtime::Runtime& runtime;
  command::Host& host;
  cloud::AuthState& auth;
  std::shared_ptr<store::Index> index;  // null only before the setup step registered it
  command::EmitEvent emit;
  // Whether the main window exists; empty means it does not (serve mode, the headless driver).
  std::function<bool()> has_window;
  // The debug-call log and the usage accounting, the process's own unless a test gives its own.
  store::LogStores& log_stores;
  // Where the scheduler and the passes take the current instant from; they hand it down to the
  // functions they call that read one.
  const Clock& clock = process_clock();
  // The limits this start of the program was given.
  command::RunLimits limits{};
};

PassHandle handle_from(const command::CommandContext& context);

}  // namespace kelm::scheduler
