#include "app/headless.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/platform_links.h"
#include "app/setup.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "runtime/heaps.h"
#include "runtime/runtime.h"
#include "command/call.h"
#include "command/wire.h"
#include "core/json_reader.h"

namespace kelm::app {

namespace {

// Prints every message as one line and counts the answers. Route 0 is a --call; in --calls each
// call has its own route, and its lines carry the call's id.
class PrintingHost final : public command::Host {
 public:
  explicit PrintingHost(std::FILE* out) : out_(out) {}

  command::Route add_call(command::Json id) {
    std::lock_guard lock(mutex_);
    command::Route route = next_route_++;
    ids_.emplace(route, std::move(id));
    ++outstanding_;
    return route;
  }

  void deliver(command::Route route, const command::Json& message) override {
    std::lock_guard lock(mutex_);
    auto id = ids_.find(route);
    const bool with_id = id != ids_.end() && !id->second.is_null() && message.contains("t");
    if (!with_id && message.is_object() && !message.empty()) {
      // The line is the message itself: copying a page of rows only to print it costs more than
      // the printing.
      print(message);
    } else {
      command::Json line;
      for (auto it = message.begin(); it != message.end(); ++it) {
        line[it.key()] = it.value();
        if (it.key() == "t" && with_id) line["id"] = id->second;
      }
      print(line);
    }
    if (message.value("t", "") == "result") {
      if (!message.value("ok", false)) all_ok_ = false;
      if (id != ids_.end()) ids_.erase(id);
      --outstanding_;
      answered_.notify_all();
    }
  }

  void emit(std::string_view event, const command::Json& payload) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    print(command::event_message(event, next_event_++, payload));
  }

  // Standard output belongs to the wire lines, so an address with no desktop to open it goes to
  // standard error.
  Result<void> open_url(std::string_view url) override {
    return platform::open_link(url, platform::WithoutHandler::kPrintAddress);
  }
  Result<void> open_path(std::string_view) override { return fail("the headless driver opens no files"); }
  Result<void> reveal_path(std::string_view) override {
    return fail("the headless driver opens no files");
  }
  void show_dialog(command::DialogRequest, command::DialogDone done) override {
    done(fail("the headless driver shows no dialogs"));
  }
  // A toast the driver's own command raised is shown like any other; a click on it after the
  // driver ended has nobody left to open anything.
  Result<void> show_toast(std::string_view title, std::string_view body,
                          std::function<void()> on_click) override {
    return platform::show_toast({std::string(title), std::string(body), clicks_.guard(std::move(on_click))});
  }
  void raise_window() override {}

  // A toast clicked from here on reaches nothing.
  void close_clicks() { clicks_.close(); }

  // Once every call is answered the answer stays the last line: what work left behind by the
  // calls tells the page from here on has nobody to read it.
  void end_events() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  // Waits until every call added so far is answered.
  bool wait_all() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return outstanding_ == 0; });
    return all_ok_;
  }

 private:
  void print(const command::Json& line) {
    std::string text = command::to_line(line);
    text += '\n';
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<command::Route, command::Json> ids_;
  command::Route next_route_ = 0;
  std::uint64_t next_event_ = 1;
  std::size_t outstanding_ = 0;
  bool all_ok_ = true;
  bool ended_ = false;
  platform::ClickGate clicks_;  // last: closed before anything a click reaches goes away
};

// glibc gives each thread that allocates a heap of its own, and grows such a heap by one mprotect
// per page it needs: a searched page, read by a worker, made over 400 of them. A driver run has a
// few threads that seldom allocate at the same moment, so they share the main heap, which grows in
// large steps; on a virtual machine each change of a mapping costs more than the call's own work.
struct OneHeap {
  OneHeap() { runtime::share_heaps(1); }
};

// A driver ended by SIGTERM or SIGINT (a script that gives up on it, Ctrl+C) ends as the program
// does: a quest run that a call started is stopped and recorded before the process goes. The two
// signals are blocked before the driver's threads start, so that they all inherit the mask, and
// one thread of its own waits for them.
struct EndOnSignal {
  EndOnSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
      int received = 0;
      while (sigwait(&signals, &received) != 0) {
      }
      end_quest_runs();
      // The calls still going end with the process, as they did when the signal ended it.
      std::_Exit(128 + received);
    }).detach();
  }
};

// Everything a driver run needs, torn down in the right order: the runtime stops before the app
// and the host its tasks reach go away.
struct Driver {
  Driver(std::FILE* out, const command::RunLimits& limits)
      : host(out), app(runtime, host), dispatcher(app) {
    app.limits = limits;
    link_platform(app);
    setup_app(app, Launch::kCalls);
  }
  ~Driver() {
    host.close_clicks();
    host.end_events();
    // A quest run started by a call outlives the calls: it ends here, recorded, not thrown away.
    end_quest_runs();
    runtime.stop();
  }

  // Makes one call; a streaming command gets a channel numbered after the call's route.
  void call(std::string cmd, nlohmann::json args, command::Json id) {
    command::Route route = host.add_call(std::move(id));
    if (const command::Row* info = find_command(cmd); info && args.is_object()) {
      if (auto channel = channel_argument_name(*info)) args[std::string(*channel)] = command::channel_argument(route + 1);
    }
    command::PageCall page_call{std::move(cmd), std::move(args), command::CallReply(&host, route, nullptr)};
    command::deliver_call(dispatcher.handler(), std::move(page_call));
  }

  // Before any thread exists: every thread of the run then allocates from the one main heap.
  OneHeap one_heap;
  // Before the runtime's threads, which inherit its mask.
  EndOnSignal end_on_signal;
  // A driver run serves a handful of calls: two workers and a small blocking pool are enough, and
  // starting the full complement of threads would cost more than most calls take.
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  PrintingHost host;
  App app;
  Dispatcher dispatcher;
};

Result<nlohmann::json> parse_args(std::string_view text) {
  auto parsed = read_json_document(text);
  if (!parsed) return fail("the arguments are not JSON: " + parsed.error());
  nlohmann::json args = std::move(*parsed);
  if (args.is_null()) return nlohmann::json::object();
  if (!args.is_object()) return fail("the arguments are not a JSON object");
  return args;
}

}  // namespace

int run_call(std::string_view name, std::string_view args_json, std::FILE* out,
             const command::RunLimits& limits) {
  Driver driver(out, limits);
  auto args = parse_args(args_json);
  if (!args) {
    command::Route route = driver.host.add_call(nullptr);
    driver.host.deliver(route, command::result_message(nullptr, false, args.error()));
    return 1;
  }
  driver.call(std::string(name), std::move(*args), nullptr);
  return driver.host.wait_all() ? 0 : 1;
}

int run_calls(std::istream& in, std::FILE* out, const command::RunLimits& limits) {
  Driver driver(out, limits);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    command::Received received = command::receive_line(line);
    if (!received.call) {
      // The refusal already carries the id the line shows, if any.
      driver.host.deliver(driver.host.add_call(nullptr), received.refusal);
      continue;
    }
    driver.call(std::move(received.call->cmd), std::move(received.call->args),
                std::move(received.call->id));
  }
  return driver.host.wait_all() ? 0 : 1;
}

}  // namespace kelm::app
