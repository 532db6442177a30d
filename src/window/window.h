#pragma once
// The desktop window: GTK 3 and WebKitGTK, one window "main" whose web view loads the page from a
// custom URI scheme. The page posts its calls through the script message handler "kelm"; answers,
// channel messages and events go back as a call of the page's receive function with one JSON
// argument. Calls are handed to the handler on a runtime worker, never run on the GTK thread.
// Every Host method may be called from any thread; GTK work is marshalled to the GTK thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "command/call.h"
#include "command/host.h"
#include "platform/notifications.h"
#include "shell/page.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::window {

struct WindowOptions {
  std::string title = "Kelm";
  int width = 1140;
  int height = 860;
  int min_width = 720;
  int min_height = 620;
  bool resizable = true;
  bool decorations = true;
  std::array<std::uint8_t, 4> background = {36, 24, 55, 255};  // RGBA, painted until the page draws
  std::vector<std::uint8_t> icon_rgba;                         // 16 x 16 RGBA; empty: none
  std::string scheme = "kelm";                                 // the page's origin is SCHEME://localhost
  std::string start_path = "index.html";
  // Window operations the page may ask for that the window performs itself on the GTK thread
  // ("plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"); others are ignored.
  std::vector<std::string> window_operations;
  shell::PageSource pages;
  // The stored messages' own documents at shell::kMessagePath; without it none is found.
  shell::MessageSource messages;
  // Diagnostic: once the page has loaded and received its first answer, a PNG of the web view is
  // written here and a line saying so goes to standard error. Empty: never.
  std::string snapshot_path;
  // Diagnostic, with snapshot_path: the body of an async function run in the page before the
  // picture is taken, so a smoke test can walk the page first; its answer, as text, goes to
  // standard error. Empty: none.
  std::string snapshot_script;
};

class WindowHost final : public command::Host {
 public:
  WindowHost(runtime::Runtime& runtime, WindowOptions options);
  ~WindowHost() override;

  // The table that answers the page's calls; set before run().
  void set_handler(command::CallHandler handler);

  // Opens the display, creates the window and runs the GTK loop on the calling thread until the
  // window is closed, stop() is called or SIGINT or SIGTERM arrives. Fails with a sentence when
  // there is no usable display.
  Result<void> run();
  // Ends run(); callable from any thread, also before run() started.
  void stop();

  void deliver(command::Route route, const command::Json& message) override;
  void emit(std::string_view event, const command::Json& payload) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(std::string_view path) override;
  Result<void> reveal_path(std::string_view path) override;
  void show_dialog(command::DialogRequest request, command::DialogDone done) override;
  Result<void> show_toast(std::string_view title, std::string_view body,
                          std::function<void()> on_click) override;
  bool has_window() override;
  void raise_window() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  platform::ClickGate clicks_;  // last: closed before anything a click reaches goes away
};

// The script that hands one message to the page: the receive function called with the message's
// JSON text, U+2028 and U+2029 escaped, so no text of a message is ever read as script.
std::string receive_script(const command::Json& message);

}  // namespace kelm::window
