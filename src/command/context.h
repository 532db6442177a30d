#pragma once
// What a command body reaches besides its arguments: the runtime, the page's shell, the account
// session, the store and the event sink, the page's channel when the call streams, and the clock
// and the logging stores it hands down to what it calls. The application handle makes one per
// call; everything it refers to outlives the call.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "command/call.h"
#include "command/host.h"
#include "core/result.h"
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

namespace kelm::command {

// Runs the back end's own listeners of the event, then sends it to the page.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;
// Deletes one keyring entry; a missing entry deletes without error.
using KeychainDelete = std::function<Result<void>(std::string_view service, std::string_view account)>;

// Time limits a start of the program may set in place of the subsystems' own (`kelm
// --quest-run-limit-ms N` and its kin, app/cli.h), so that a program test sees a stalled agent or
// a silent server given up in seconds. Unset, each subsystem keeps its own.
struct RunLimits {
  std::optional<std::chrono::milliseconds> model_call;  // a one-shot model call's answer
  std::optional<std::chrono::milliseconds> quest_run;   // a quest agent's run
  std::optional<std::chrono::milliseconds> imap_idle;   // a kept IMAP session left unused
};

struct CommandContext {
  std::string_view command;  // the command's name, for refusals
  runtime::Runtime& runtime;
  Host& host;
  cloud::AuthState& auth;
  // The store, once the setup step registered it. A command that declares the `index` state is
  // only run when it is there.
  std::shared_ptr<store::Index> index;
  EmitEvent emit;
  KeychainDelete keychain_delete;
  // The page's channel for the command's streaming argument, when the page sent one; the
  // dispatcher sends its end mark after the body returned and before the answer.
  std::optional<Channel> channel;
  // The debug-call log and the usage accounting: the process's own (store::process_log_stores())
  // unless a test gives its own. Named by every maker of a context, since this library sits below
  // the store.
  store::LogStores& log_stores;
  // Where the body takes the current instant from, and what it hands to the functions it calls
  // that read one.
  const Clock& clock = process_clock();
  // The limits this start of the program was given.
  RunLimits limits{};
};

}  // namespace kelm::command
