// The kelm-window program: kelm with the desktop window (GTK and WebKitGTK). kelm starts it in its
// own place when a window is asked for on a display; everything else it does as kelm does.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/app.h"
#include "app/config_record.h"
#include "app/dispatcher.h"
#include "app/message_page.h"
#include "app/page_calls.h"
#include "app/platform_links.h"
#include "app/program_main.h"
#include "app/run_app.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build checks this program for address errors but not for leaks: GTK, WebKitGTK,
// JavaScriptCore and fontconfig keep allocations until exit, and built without frame pointers
// their stacks end in the library, so no suppression could tell their leaks from ours. The
// headless kelm runs the same back end without them and keeps leak checking.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif
#include "window/window.h"

namespace kelm::app {
namespace {

window::WindowOptions window_options(const ConfigRecord& record) {
  const WindowConfig& main = record.main_window();
  window::WindowOptions options;
  options.title = main.title;
  options.width = main.width;
  options.height = main.height;
  options.min_width = main.min_width;
  options.min_height = main.min_height;
  options.resizable = main.resizable;
  options.decorations = main.decorations;
  options.background = main.background;
  options.icon_rgba = record.window_icon;
  options.start_path = main.url;
  for (const auto& name : record.granted_operations) {
    if (name == "plugin:window|start_dragging" || name == "plugin:window|internal_toggle_maximize") {
      options.window_operations.push_back(name);
    }
  }
  options.pages = page_source(record);
  // A diagnostic for the window's smoke test: a picture of the page once it has answered.
  if (const char* snapshot = std::getenv("KELM_WINDOW_SNAPSHOT")) options.snapshot_path = snapshot;
  // And a walk through the page before it, read from a file the test wrote.
  if (const char* script = std::getenv("KELM_WINDOW_SNAPSHOT_SCRIPT"); script != nullptr && !options.snapshot_path.empty()) {
    std::ifstream file(script);
    options.snapshot_script.assign(std::istreambuf_iterator<char>(file), {});
  }
  return options;
}

int run_window(const ConfigRecord& record, const sigset_t& signals, std::unique_ptr<InstanceListener>& instance,
               const command::RunLimits& limits) {
  runtime::Runtime runtime;
  // The window's options come before the app; its message documents find the app's index once
  // there is one.
  auto app_of = std::make_shared<std::atomic<App*>>(nullptr);
  auto options = window_options(record);
  options.messages = message_source([app_of]() -> std::shared_ptr<store::Index> {
    App* app = app_of->load();
    return app != nullptr ? app->index() : nullptr;
  });
  window::WindowHost host(runtime, std::move(options));
  App app(runtime, host);
  app.limits = limits;
  app_of->store(&app);
  link_platform(app);
  Dispatcher dispatcher(app);
  setup_app(app);
  host.set_handler(page_call_handler(record, host, dispatcher.handler()));
  if (instance) instance->start([&app](SecondLaunch launch) { on_second_instance(app, launch); });

  // The window's loop owns the main thread and takes SIGINT and SIGTERM itself; the threads
  // started so far keep them blocked.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  auto ran = host.run();
  app_of->store(nullptr);

  instance.reset();
  end_quest_runs();
  runtime.stop();
  if (!ran) {
    std::fprintf(stderr, "kelm: the application could not be run: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelm::app

int main(int argc, char** argv) { return kelm::app::program_main(argc, argv, kelm::app::run_window); }
