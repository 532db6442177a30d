#include "harness/run_registry.h"

#include <utility>

namespace kelm::harness {

void RunControl::push_steering(std::string text) {
  std::lock_guard lock(mutex_);
  steering_.push_back(std::move(text));
}

std::vector<std::string> RunControl::take_steering() {
  std::lock_guard lock(mutex_);
  return std::exchange(steering_, {});
}

bool RunControl::has_steering() const {
  std::lock_guard lock(mutex_);
  return !steering_.empty();
}

void RunControl::wait_for_approval(std::string call_id, std::function<void(bool)> deliver) {
  std::lock_guard lock(mutex_);
  approvals_.insert_or_assign(std::move(call_id), std::move(deliver));
}

bool RunControl::answer_approval(std::string_view call_id, bool approved) {
  std::function<void(bool)> deliver;
  {
    std::lock_guard lock(mutex_);
    auto it = approvals_.find(call_id);
    if (it == approvals_.end()) return false;
    deliver = std::move(it->second);
    approvals_.erase(it);
  }
  // Outside the lock: the waiting turn may register its next approval from inside the callback.
  if (deliver) deliver(approved);
  return true;
}

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), control_(std::move(other.control_)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    control_ = std::move(other.control_);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

void RunRegistration::release() {
  if (registry_ && control_) registry_->unregister(control_);
  registry_ = nullptr;
}

RunRegistration RunRegistry::register_run(std::string run_id) {
  auto control = std::make_shared<RunControl>(run_id);
  {
    std::unique_lock lock(mutex_);
    runs_.insert_or_assign(std::move(run_id), control);
  }
  return RunRegistration(this, std::move(control));
}

std::shared_ptr<RunControl> RunRegistry::find_run(std::string_view run_id) const {
  std::shared_lock lock(mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return nullptr;
  return it->second;
}

void RunRegistry::unregister(const std::shared_ptr<RunControl>& control) {
  std::unique_lock lock(mutex_);
  auto it = runs_.find(control->run_id());
  // Only the registration that owns the entry removes it; a newer turn under the same id stays.
  if (it != runs_.end() && it->second == control) runs_.erase(it);
}

// Process-wide because cancel_run and steer_run name a run by its id alone: the run must be found
// from any call, whichever command or pass started it.
RunRegistry& run_registry() {
  static RunRegistry registry;
  return registry;
}

std::shared_ptr<RunControl> find_run(std::string_view run_id) { return run_registry().find_run(run_id); }

}  // namespace kelm::harness
