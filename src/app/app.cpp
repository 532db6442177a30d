#include "app/app.h"

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace kelm::app {

App::App(runtime::Runtime& runtime, shell::Host& host)
    : runtime_(runtime), host_(host), auth_(std::make_unique<AuthState>()) {
  // Until link_platform connects the system keyring (tests set their own).
  keychain_delete = [](std::string_view, std::string_view) -> Result<void> {
    return fail("the system keyring is not connected");
  };
}

void App::manage_index(std::shared_ptr<store::Index> index) {
  std::lock_guard lock(mutex_);
  if (!index_) index_ = std::move(index);
}

std::shared_ptr<store::Index> App::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

void App::emit(std::string_view event, const shell::Json& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(event); it != listeners_.end()) listeners = it->second;
  }
  for (const auto& listener : listeners) listener(payload);
  host_.emit(event, payload);
}

void App::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_[std::move(event)].push_back(std::move(listener));
}

}  // namespace kelm::app
