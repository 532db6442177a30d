#pragma once
// The one interface the back end sees of its window shell: it routes answers and channel messages
// back to the connection a call came from, emits events to the page, and offers the desktop's
// facilities (opener, dialogs, toasts, raising the window). Implementations: the loopback serve
// mode (shell/serve.h), the headless driver's printer, and later the GTK/WebKit window.
// Every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace kelm::command {

// Which connection of the host a call came from, so its answer and channel messages go back
// there. A host with one page (the window) uses 0; serve mode numbers its WebSocket sessions.
using Route = std::uint64_t;

// Messages keep their members in the order written: records sent to the page have a fixed order.
using Json = nlohmann::ordered_json;

struct DialogRequest {
  enum class Kind : std::uint8_t { kOpenFile, kOpenFolder, kMessage, kConfirm };
  Kind kind = Kind::kOpenFile;
  std::string title;
  std::string message;  // kMessage and kConfirm
  bool multiple = false;
};

// What the founder chose: the picked paths (empty when cancelled); for kConfirm one entry "yes"
// or none; for kMessage none.
using DialogDone = std::function<void(Result<std::vector<std::string>>)>;

class Host {
 public:
  virtual ~Host() = default;

  // Sends one wire message (an answer or a channel message, see shell/wire.h) to the connection
  // behind route. A route whose connection has gone drops the message.
  virtual void deliver(Route route, const Json& message) = 0;

  // Sends the event to every page that listens.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Opens a web address or a file with the desktop's handler. Never through a shell.
  virtual Result<void> open_url(std::string_view url) = 0;
  virtual Result<void> open_path(std::string_view path) = 0;
  // Shows the file or folder selected in its own folder in the file manager. Never through a
  // shell. A host without a desktop answers a sentence saying so.
  virtual Result<void> reveal_path(std::string_view) {
    return fail("there is no file manager to show files in here");
  }

  // Shows a native dialog; done is called once, on any thread. A host without a desktop answers
  // a sentence saying so.
  virtual void show_dialog(DialogRequest request, DialogDone done) = 0;

  // Shows a desktop notification and answers once the desktop accepted it; the failure is the
  // desktop's reason. on_click, when given, runs on a thread of the desktop's choosing (never the
  // window's) each time the founder clicks the notification, as long as the host lives.
  virtual Result<void> show_toast(std::string_view title, std::string_view body,
                                  std::function<void()> on_click) = 0;

  // Whether the founder has the program open: the main window exists, or in serve mode a page
  // is connected. Passes that only wake the page run only then.
  virtual bool has_window() { return false; }

  // Brings the main window back from minimised, shows it and gives it the keyboard focus. A host
  // without a window does nothing.
  virtual void raise_window() = 0;
};

}  // namespace kelm::command
