#pragma once
// A desktop notification service for tests (the stand-in kelm_notification_service) on a private
// session bus: it records every notification the program sends, refuses one when told to, and
// clicks one when told to, the way the desktop's own service reports a click. The test drives it
// over a D-Bus connection of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelm::support {

struct RecordedToast {
  std::uint32_t id = 0;
  std::string app;            // the sender's name
  std::string title;
  std::string body;           // as sent: escaped when the service reads markup
  std::string desktop_entry;  // the "desktop-entry" hint, empty without one
  std::vector<std::string> actions;  // action keys and labels, alternating
};

class NotificationService {
 public:
  // On a bus of its own, for a kelm program started with `bus_address()` as its session bus.
  static Result<std::unique_ptr<NotificationService>> start();
  // On this process's private session bus (the Secret Service fixture's), for code under test
  // in this process.
  static Result<NotificationService*> ensure_in_process();

  ~NotificationService();

  const std::string& bus_address() const { return address_; }

  Result<std::vector<RecordedToast>> recorded();
  // Waits until at least `count` notifications were recorded.
  Result<std::vector<RecordedToast>> wait_for(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next notification is answered with a D-Bus error, as a full or broken service would.
  Result<void> refuse_next();
  // Reports the founder's click on the notification's action, then closes it unless told to keep
  // it (as services that keep toasts in a list do).
  Result<void> click(std::uint32_t id, std::string_view action = "default", bool close = true);

 private:
  NotificationService() = default;
  Result<void> start_service(const Environment& environment);
  Result<void> control(const char* method, void* args);

  TempDir dir_;
  Child bus_;
  Child service_;
  std::string address_;
  void* connection_ = nullptr;  // GDBusConnection, kept out of this header
};

}  // namespace kelm::support
