#pragma once
// Desktop notifications (toasts) through libnotify on the session's notification service. libnotify
// is neither thread-safe nor usable without a running GLib main loop (clicks arrive as D-Bus
// signals), so every call goes to one thread of its own that runs a private main context; callers
// on any thread wait for the service's answer. The program's identifier is the sender.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm::platform {

struct Toast {
  std::string title;  // plain text: the notification protocol never reads markup in a title
  std::string body;   // one line; escaped when the service would read it as markup
  // Runs on the notifier's thread, never the window's, when the founder clicks the toast (its
  // "default" action). Empty: the toast offers no click.
  std::function<void()> on_click;
};

// Shows the toast and answers once the service accepted it; the failure is the service's own text
// (no session bus, no service on it, the service refused). Waits at most `limit` for the service.
// Callable from any thread except the notifier's own (a click handler must not show a toast).
Result<void> show_toast(Toast toast,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Keeps the click handlers of one owner's toasts from running once the owner is gone: the owner
// wraps every handler with guard() and closes the gate (at the latest when it is destroyed)
// before anything a handler reaches goes away. Closing waits for a click that is running.
class ClickGate {
 public:
  ClickGate();
  ~ClickGate();
  ClickGate(const ClickGate&) = delete;
  ClickGate& operator=(const ClickGate&) = delete;

  // Empty stays empty.
  std::function<void()> guard(std::function<void()> on_click) const;
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The body as sent to a service that reads markup in it: the five markup characters escaped, so a
// subject such as "<b>Pay now</b>" shows as written and never as formatting or a link.
std::string escape_toast_body(std::string_view body);

}  // namespace kelm::platform
