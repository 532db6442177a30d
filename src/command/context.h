#pragma once
// What a command body reaches besides its arguments: the runtime, the page's shell, the account
// session, the store and the event sink, and the page's channel when the call streams. The
// application handle makes one per call; everything it refers to outlives the call.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "command/call.h"
#include "command/host.h"
#include "core/result.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Index;
}
namespace kelm::cloud {
class AuthState;
}

namespace kelm::command {

// Runs the back end's own listeners of the event, then sends it to the page.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;
// Deletes one keyring entry; a missing entry deletes without error.
using KeychainDelete = std::function<Result<void>(std::string_view service, std::string_view account)>;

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
};

}  // namespace kelm::command
