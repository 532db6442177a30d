#pragma once
// The application handle: what the setup step, the command bodies and the background tasks share.
// It owns the registered state (the Index, the AuthState), routes events to the back end's own
// listeners and then to the page, and reaches the runtime and the shell. One per process (tests
// make their own); it outlives every task spawned through it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth_state.h"
#include "command/context.h"
#include "command/host.h"
#include "core/result.h"
#include "core/time.h"
#include "store/log_stores.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Index;
}
namespace kelm::ingest {
class ImapSessionKeeping;
}

namespace kelm::app {

using cloud::AuthState;
using cloud::PendingSignIn;

// Deletes one keyring entry; a missing entry deletes without error. Set by the composition root
// to the system keyring; answers the keyring's sentence on failure.
using command::KeychainDelete;

using EventListener = std::function<void(const command::Json& payload)>;

class App {
 public:
  // The clock and the logging stores every context and pass handle made here carries: the
  // process's own, or a test's; both outlive the handle.
  App(runtime::Runtime& runtime, command::Host& host, const Clock& clock = process_clock(),
      store::LogStores& log_stores = store::process_log_stores());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  runtime::Runtime& runtime() const { return runtime_; }
  command::Host& host() const { return host_; }

  // The Index is registered once by the setup step; null until then.
  void manage_index(std::shared_ptr<store::Index> index);
  std::shared_ptr<store::Index> index() const;

  AuthState& auth() const { return *auth_; }
  const Clock& clock() const { return clock_; }
  store::LogStores& log_stores() const { return log_stores_; }

  // Runs the listeners of the event (in the order they were added, on the calling thread), then
  // sends it to the page.
  void emit(std::string_view event, const command::Json& payload);
  void listen(std::string event, EventListener listener);

  // What a body of that command reaches; the channel is the call's own.
  command::CommandContext context(std::string_view command, std::optional<command::Channel> channel);

  KeychainDelete keychain_delete;
  // Set by the composition root from the command line before the setup step; every context and
  // pass handle made here carries them.
  command::RunLimits limits;

  // From now until the app goes, each mailbox's IMAP session is kept from one pass to the next
  // (ingest/imap_kept.h), and closed once left unused for limits.imap_idle when that is set; the
  // running program's setup asks for it, a one-shot call does not.
  void keep_imap_sessions();

 private:
  runtime::Runtime& runtime_;
  command::Host& host_;
  const Clock& clock_;
  store::LogStores& log_stores_;
  std::unique_ptr<AuthState> auth_;
  mutable std::mutex mutex_;
  std::shared_ptr<store::Index> index_;
  std::map<std::string, std::vector<EventListener>, std::less<>> listeners_;
  // Closes the kept sessions as the app goes, after the runtime has stopped and before it is gone.
  std::unique_ptr<ingest::ImapSessionKeeping> imap_sessions_;
};

}  // namespace kelm::app
