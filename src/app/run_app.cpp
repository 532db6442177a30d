#include "app/run_app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/assets.h"
#include "app/config_record.h"
#include "app/dispatcher.h"
#include "app/page_calls.h"
#include "app/platform_links.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "runtime/runtime.h"
#include "shell/serve.h"
#if KELM_HAVE_WINDOW
#include "shell/window.h"
#endif

namespace kelm::app {

namespace {

std::string working_folder() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::string() : here.string();
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Waits for SIGINT or SIGTERM, blocked in every thread since start-up.
void wait_for_end(const sigset_t& signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
}

// The page's files from the record's table, under its policy; the same for both shells.
shell::PageSource page_source(const ConfigRecord& record) {
  return [&record, log = stderr_asset_log()](std::string_view path) -> Result<shell::PageFile> {
    KELM_TRY(auto answer, serve_asset(*record.assets, record.security_policy, path, log));
    return shell::PageFile{std::move(answer.body), std::move(answer.content_type), std::move(answer.security_policy)};
  };
}

#if KELM_HAVE_WINDOW
shell::WindowOptions window_options(const ConfigRecord& record) {
  const WindowConfig& main = record.main_window();
  shell::WindowOptions options;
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
  return options;
}

int run_window(const ConfigRecord& record, const sigset_t& signals, std::unique_ptr<InstanceListener>& instance) {
  runtime::Runtime runtime;
  shell::WindowHost host(runtime, window_options(record));
  App app(runtime, host);
  link_platform(app);
  Dispatcher dispatcher(app);
  setup_app(app);
  host.set_handler(page_call_handler(record, host, dispatcher.handler()));
  if (instance) instance->start([&app](SecondLaunch launch) { on_second_instance(app, launch); });

  // The window's loop owns the main thread and takes SIGINT and SIGTERM itself; the threads
  // started so far keep them blocked.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  auto ran = host.run();

  instance.reset();
  runtime.stop();
  if (!ran) {
    std::fprintf(stderr, "kelm: the application could not be run: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
#endif

}  // namespace

int run_app(const CommandLine& line, int argc, char** argv) {
  // Before any thread starts, so every thread inherits the mask and only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A second launch hands its command line over and ends before it opens anything.
  std::unique_ptr<InstanceListener> instance;
  SecondLaunch mine{std::vector<std::string>(argv, argv + argc), working_folder()};
  if (auto folder = instance_folder(std::getenv("XDG_RUNTIME_DIR"))) {
    auto claim = claim_single_instance(*folder, mine);
    if (!claim) {
      std::fprintf(stderr, "kelm: running without the single-instance check: %s\n", claim.error().c_str());
    } else if (!claim->listener) {
      return 0;
    } else {
      instance = std::move(claim->listener);
    }
  } else {
    std::fprintf(stderr, "kelm: running without the single-instance check: %s\n", folder.error().c_str());
  }

  std::optional<ConfigRecord> record;
  switch (build_on_own_thread([] { return app_context(embedded_assets()); }, record)) {
    case ConfigBuild::kBuilt:
      break;
    case ConfigBuild::kNoThread:
      std::fputs("kelm: unable to create thread with 8MiB stack\n", stderr);
      return 101;
    case ConfigBuild::kFailed:
      std::fputs("kelm: the generated context failed during creation\n", stderr);
      return 101;
  }

  if (line.mode == Mode::kWindow && has_display()) {
#if KELM_HAVE_WINDOW
    return run_window(*record, signals, instance);
#else
    std::fputs("kelm: the window is not part of this build; serving the page instead\n", stderr);
#endif
  }

  int status = 0;
  {
    runtime::Runtime runtime;
    shell::ServeHost host(runtime);
    App app(runtime, host);
    link_platform(app);
    Dispatcher dispatcher(app);
    setup_app(app);
    host.set_handler(page_call_handler(*record, host, dispatcher.handler()));
    host.set_page_source(page_source(*record));

    auto address = host.start(static_cast<std::uint16_t>(line.port));
    if (!address) {
      std::fprintf(stderr, "kelm: the application could not be run: %s\n", address.error().c_str());
      status = 1;
    } else {
      std::printf("%s\n", address->c_str());
      std::fflush(stdout);
      if (instance) instance->start([&app](SecondLaunch launch) { on_second_instance(app, launch); });
      wait_for_end(signals);
    }
    // The listener's thread reaches the app: stop it first, then the server and every task.
    instance.reset();
    host.stop();
    runtime.stop();
  }
  return status;
}

}  // namespace kelm::app
