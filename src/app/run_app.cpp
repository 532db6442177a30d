#include "app/run_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/assets.h"
#include "app/build_settings.h"
#include "app/config_record.h"
#include "app/dispatcher.h"
#include "app/message_page.h"
#include "app/page_calls.h"
#include "app/platform_links.h"
#include "app/serve_state.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/updater.h"
#include "platform/url_scheme.h"
#include "runtime/heaps.h"
#include "runtime/runtime.h"
#include "shell/serve.h"
#include "store/read_only.h"

namespace kelm::app {

namespace {

constexpr const char* kWindowProgram = "kelm-window";

// The heaps a running program's threads allocate from: two, so that a page call and a pass that
// allocate at the same moment seldom wait for each other's heap.
constexpr int kRunningProgramHeaps = 2;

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

// The window's program, kelm-window, sits beside this one. Replaces this process by it with the
// same arguments and environment; answers only when that failed, with the reason.
std::string start_window_program(char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "the window program cannot be found: " + error.message();
  const std::filesystem::path program = self.parent_path() / kWindowProgram;
  ::execv(program.c_str(), argv);
  const int failure = errno;
  if (failure == ENOENT) return "the window is not part of this build (there is no " + program.string() + ")";
  return "the window program " + program.string() + " could not be started: " + std::strerror(failure);
}

// The file beside the instance socket where serve mode leaves its address, so that a second start
// can say where the running one is. The folder is the user's own (0700).
constexpr const char* kServeAddressFile = "serve-address";

// The desktop hands the sign-in's return (a link of the program's own scheme) to the program its
// entry names: this one, wherever it now lives. A failure costs only that return, so it is said
// and the start goes on.
void register_own_links() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "kelm: signing in cannot return to this program: %s\n", error.message().c_str());
    return;
  }
  auto places = platform::scheme_places();
  auto done = places ? platform::register_url_scheme(*places, build::kAppId, self)
                     : Result<platform::SchemeRegistration>(std::unexpected(places.error()));
  if (!done) std::fprintf(stderr, "kelm: signing in cannot return to this program: %s\n", done.error().c_str());
}

// What a second start tells the founder once it has handed over to the running instance.
void say_where_the_running_one_is(const std::filesystem::path& folder) {
  std::string address;
  if (FILE* file = std::fopen((folder / kServeAddressFile).c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, file) != nullptr) address = line;
    std::fclose(file);
  }
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  if (address.empty()) {
    std::fputs("kelm: Kelm is already running; its window was brought to the front.\n", stderr);
  } else {
    std::fprintf(stderr, "kelm: Kelm is already running; open %s in your browser.\n", address.c_str());
  }
}

// Leaves serve mode's address for a later start to read: only this user can read it, as the
// token in it is what lets a page in.
void leave_serve_address(const std::filesystem::path& folder, const std::string& address) {
  const std::filesystem::path file = folder / kServeAddressFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string line = address + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// A port asked for with --port is that port or a failed start. Otherwise the port of the last start
// when it is free, so that the page's address stays what the browser knows, else any free one;
// the port taken is kept for the next start.
Result<std::string> serve_at_kept_address(shell::ServeHost& host, store::Store& store, int asked) {
  Result<std::string> address = fail("");
  if (asked > 0) {
    address = host.start(static_cast<std::uint16_t>(asked));
  } else {
    auto kept = kept_serve_port(store);
    if (!kept) std::fprintf(stderr, "kelm: the address of the last start cannot be read: %s\n", kept.error().c_str());
    address = host.start(kept.value_or(0), shell::ServeHost::PortTaken::kTakeAnother);
  }
  if (!address) return address;
  if (auto kept = keep_serve_port(store, host.port()); !kept) {
    std::fprintf(stderr, "kelm: the next start may open at another address: %s\n", kept.error().c_str());
  }
  return address;
}

// After the exit steps: the updated program takes this process's place when a restart was asked.
void start_again_if_asked() {
  if (auto failed = relaunch_if_asked(default_updater_config().install_dir)) {
    std::fprintf(stderr, "kelm: %s\n", failed->c_str());
  }
}

}  // namespace

shell::PageSource page_source(const ConfigRecord& record) {
  return [&record, log = stderr_asset_log()](std::string_view path) -> Result<shell::PageFile> {
    KELM_TRY(auto answer, serve_asset(*record.assets, record.security_policy, path, log));
    return shell::PageFile{std::move(answer.body), std::move(answer.content_type), std::move(answer.security_policy)};
  };
}

int run_app(const CommandLine& line, int argc, char** argv, const WindowRunner& window) {
  const bool open_window = line.mode == Mode::kWindow && has_display();
  // Before the single instance is claimed and any thread starts: the window's program does both
  // itself, and this process never loads the window's libraries.
  if (open_window && !window) {
    const std::string why = start_window_program(argv);
    std::fprintf(stderr, "kelm: %s; serving the page instead\n", why.c_str());
  }

  // Before any thread starts, so that none takes a heap of its own: a running program's threads
  // share a few (runtime/heaps.h), which each hold what the most demanding work on any of their
  // threads needed, rather than one each for every executor, pool and server thread.
  runtime::share_heaps(kRunningProgramHeaps);

  // Before any thread starts, so every thread inherits the mask and only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A second launch hands its command line over and ends before it opens anything.
  std::unique_ptr<InstanceListener> instance;
  std::optional<std::filesystem::path> instance_place;
  SecondLaunch mine{std::vector<std::string>(argv, argv + argc), working_folder()};
  if (auto folder = instance_folder(std::getenv("XDG_RUNTIME_DIR"))) {
    auto claim = claim_single_instance(*folder, mine);
    if (!claim) {
      std::fprintf(stderr, "kelm: running without the single-instance check: %s\n", claim.error().c_str());
    } else if (!claim->listener) {
      say_where_the_running_one_is(*folder);
      return 0;
    } else {
      instance_place = *folder;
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

  register_own_links();
  // An installed update starts the program again the way it was started.
  set_relaunch_command(std::vector<std::string>(argv, argv + argc));
  if (open_window && window) {
    const int ended = window(*record, signals, instance, line.limits);
    start_again_if_asked();
    return ended;
  }

  int status = 0;
  {
    runtime::Runtime runtime;
    shell::ServeHost host(runtime);
    App app(runtime, host);
    app.limits = line.limits;
    link_platform(app);
    Dispatcher dispatcher(app);
    setup_app(app);
    host.set_handler(page_call_handler(*record, host, dispatcher.handler()));
    host.set_page_source(page_source(*record));
    host.set_message_source(message_source([&app] { return app.index(); }));
    host.set_page_storage(page_storage([&app] { return app.index(); }));

    // A page whose every call would fail on the store is no program to offer; a read-only store
    // still shows the founder's mail, and is said to be read-only first.
    auto store = app.index()->get();
    Result<std::string> address = fail(store ? std::string() : store.error());
    if (store) {
      if (auto note = store::read_only_note(store->get())) std::fprintf(stderr, "kelm: %s\n", note->c_str());
      address = serve_at_kept_address(host, store->get(), line.port);
    }
    if (!address) {
      std::fprintf(stderr, "kelm: the application could not be run: %s\n", address.error().c_str());
      status = 1;
    } else {
      // Said on standard error, so that standard output's first line stays the address alone.
      std::fputs("kelm: open the address below in your browser to use Kelm (Ctrl+C ends it):\n", stderr);
      std::fflush(stderr);
      std::printf("%s\n", address->c_str());
      std::fflush(stdout);
      if (instance_place) leave_serve_address(*instance_place, *address);
      if (instance) instance->start([&app](SecondLaunch launch) { on_second_instance(app, launch); });
      wait_for_end(signals);
    }
    // The listener's thread reaches the app: stop it first, then the server and every task.
    if (instance_place) {
      std::error_code ignored;
      std::filesystem::remove(*instance_place / kServeAddressFile, ignored);
    }
    instance.reset();
    end_quest_runs();
    host.stop();
    runtime.stop();
  }
  start_again_if_asked();
  return status;
}

}  // namespace kelm::app
