#pragma once
// The process-wide registry of running agent turns. A turn registers its RunControl under its run
// id for as long as it runs; the page's cancel_run, steer_run and resolve_approval reach it here
// from any thread while the turn's own task keeps working.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::harness {

// The control of one running turn: its cancel flag, its steering queue and its approvals waiting
// by call id. Thread-safe; shared between the registry and the turn.
class RunControl {
 public:
  explicit RunControl(std::string run_id) : run_id_(std::move(run_id)) {}
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  const std::string& run_id() const { return run_id_; }

  // Set by cancel_run; the turn reads it and stops at its next step.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

  // Steering texts in the order they arrived. take_steering empties the queue.
  void push_steering(std::string text);
  std::vector<std::string> take_steering();
  // Whether a text waits; takes nothing.
  bool has_steering() const;

  // Registers the approval a tool call waits for. `deliver` is called exactly once with the
  // founder's decision, on the thread that answered, outside any lock of this class. A second
  // wait under the same call id replaces the first, which then never hears back.
  void wait_for_approval(std::string call_id, std::function<void(bool approved)> deliver);
  // Removes the approval waiting under call_id and delivers the decision. Answers whether one
  // waited; an unknown or already answered call id changes nothing.
  bool answer_approval(std::string_view call_id, bool approved);

 private:
  std::string run_id_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> steering_;
  std::map<std::string, std::function<void(bool)>, std::less<>> approvals_;
};

// Whether the turn under this control was cancelled; a turn without one never is.
inline bool cancelled(const std::shared_ptr<RunControl>& control) {
  return control && control->cancelled();
}

class RunRegistry;

// Keeps a turn registered while it lives; destroying it removes the turn from the registry, so a
// finished turn is no longer found.
class RunRegistration {
 public:
  RunRegistration() = default;
  RunRegistration(RunRegistry* registry, std::shared_ptr<RunControl> control)
      : registry_(registry), control_(std::move(control)) {}
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

  RunControl& control() const { return *control_; }
  const std::shared_ptr<RunControl>& shared() const { return control_; }

 private:
  void release();
  RunRegistry* registry_ = nullptr;
  std::shared_ptr<RunControl> control_;
};

class RunRegistry {
 public:
  // Registers a new control under run_id. A turn registered under the same id before is replaced
  // in the registry (it keeps its own control); its registration no longer removes the new one.
  RunRegistration register_run(std::string run_id);

  // The control of the running turn with that id, or none.
  std::shared_ptr<RunControl> find_run(std::string_view run_id) const;

 private:
  friend class RunRegistration;
  void unregister(const std::shared_ptr<RunControl>& control);
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<RunControl>, std::less<>> runs_;
};

// The process's registry.
RunRegistry& run_registry();

// find_run on the process's registry.
std::shared_ptr<RunControl> find_run(std::string_view run_id);

}  // namespace kelm::harness
