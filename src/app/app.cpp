/*
 * Holds the state that commands share and hands it out through context(). One mutex guards the
 * index and the listener table. The IMAP keeper, keychain_delete and limits are used without it,
 * so set them before other threads use the handle.
 */
#include "app/app.h"

#include <nlohmann/json.hpp>

#include "ingest/imap_kept.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::app {

App::App(runtime::Runtime& runtime, command::Host& host, const Clock& clock,
         store::LogStores& log_stores)
    : runtime_(runtime),
      host_(host),
      clock_(clock),
      log_stores_(log_stores),
      auth_(std::make_unique<AuthState>()) {
  // Until link_platform connects the system keyring (tests set their own).
  keychain_delete = [](std::string_view, std::string_view) -> Result<void> {
    return fail("the system keyring is not connected");
  };
}

// Defined here because the header only forward-declares ImapSessionKeeping, and unique_ptr needs
// the full type to delete it.
App::~App() = default;

// A repeated call changes nothing, so limits.imap_idle must be set before the first.
void App::keep_imap_sessions() {
  if (imap_sessions_) return;
  imap_sessions_ = std::make_unique<ingest::ImapSessionKeeping>(
      runtime_.executor(), limits.imap_idle.value_or(ingest::kKeptSessionIdle));
}

// The first index registered stays; later ones are ignored.
void App::manage_index(std::shared_ptr<store::Index> index) {
  std::lock_guard lock(mutex_);
  if (!index_) index_ = std::move(index);
}

std::shared_ptr<store::Index> App::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

void App::emit(std::string_view event, const command::Json& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(event); it != listeners_.end()) listeners = it->second;
  }
  // Runs on a copy with the mutex released, so a listener may call listen() or index() without
  // deadlock.
  for (const auto& listener : listeners) listener(payload);
  host_.emit(event, payload);
}

command::CommandContext App::context(std::string_view command, std::optional<command::Channel> channel) {
  return command::CommandContext{
      .command = command,
      .runtime = runtime_,
      .host = host_,
      .auth = *auth_,
      .index = index(),
      .emit = [this](std::string_view event, const command::Json& payload) { emit(event, payload); },
      .keychain_delete = keychain_delete,
      .channel = std::move(channel),
      .log_stores = log_stores_,
      .clock = clock_,
      .limits = limits,
  };
}

void App::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_[std::move(event)].push_back(std::move(listener));
}

}  // namespace kelm::app
