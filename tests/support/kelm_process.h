#pragma once
// Runs the built kelm program the way the end-to-end tests need it: with a private home, chosen
// arguments, environment and standard input, its standard output read as JSON lines.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/child_process.h"
#include "support/websocket_client.h"

namespace kelm::support {

// The kelm program of this build tree.
std::filesystem::path kelm_binary();

// This process's environment without a display and without Kelm's own variables, with HOME, the
// XDG folders and XDG_RUNTIME_DIR pointed into `folder`.
Environment kelm_environment(const std::filesystem::path& folder);

struct KelmRun {
  int exit_code = -1;
  std::vector<nlohmann::ordered_json> lines;  // standard output, one JSON value per line
  std::string err;
};

// Runs kelm to its end. Fails when it cannot start, when it ended by a signal or when a line of
// its standard output is not JSON.
Result<KelmRun> run_kelm(const std::vector<std::string>& args, const Environment& environment,
                         std::string input = "");

// run_kelm through the measuring helper (support/measure_child_main.cpp), which starts the program
// from a small process of its own, so that the peak is the program's and not this test process's
// (a child forked from here would count what the test held at the fork). The helper's report is
// written into `dir`; `input` is the program's standard input, as run_kelm's. Fails as run_kelm
// does, and when the helper did not report.
struct MeasuredKelmRun {
  KelmRun run;
  long peak_kib = 0;  // the program's peak resident set
};
Result<MeasuredKelmRun> run_kelm_measured(const std::vector<std::string>& args,
                                          const Environment& environment,
                                          const std::filesystem::path& dir, std::string input = "");

// The answer line of `kelm --call NAME ARGS`, checked as every program test checks it: the program
// ran and printed a line (else a test failure, answered as null), and its exit status agrees with
// the line's "ok". The run's standard error is put in `err`.
nlohmann::ordered_json call_kelm(const Environment& environment, const std::string& name,
                                 const nlohmann::json& args, std::string& err);

// `kelm --serve` running in the background, and the page's connection to it.
struct ServedKelm {
  Child program;
  WebSocketClient page;
};
// Starts serve mode with standard output and standard error in `dir` (serve.out, serve.err) and
// connects to it as the page does, with the token of the address it printed first. Fails when it
// prints no address within 20 seconds or refuses the connection. `options` follow "--serve".
Result<ServedKelm> serve_kelm(const Environment& environment, const std::filesystem::path& dir,
                              const std::vector<std::string>& options = {});

// `kelm --calls` with its standard input kept open, so that a test can send a call after seeing
// what earlier ones printed (a cancel while a turn streams). Standard output goes to a file in
// `dir`, read back whole on every look; standard error to calls.err beside it. Closing standard
// input on destruction lets the program end; it is killed after ten seconds. `options` follow
// "--calls".
class KelmSession {
 public:
  KelmSession(const Environment& environment, const std::filesystem::path& dir,
              const std::vector<std::string>& options = {});
  ~KelmSession();
  KelmSession(const KelmSession&) = delete;
  KelmSession& operator=(const KelmSession&) = delete;

  // Sends one call; answers its id.
  int send(const std::string& cmd, const nlohmann::json& args);
  // Every line printed so far.
  std::vector<nlohmann::ordered_json> lines() const;
  // Waits until `done` holds for the lines so far; false after 30 s.
  bool wait(const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& done) const;
  // The result line of the call, or null when none came within 30 s.
  nlohmann::ordered_json result(int id) const;
  // send, then result.
  nlohmann::ordered_json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The data of every channel message so far, in order.
  std::vector<nlohmann::ordered_json> channel_data() const;
  // The program's process id, for a test that ends it from outside.
  pid_t pid() const { return pid_; }
  // Closes standard input, as a script does at the end of its calls.
  void end_input();
  // Waits up to `within` for the program to end and reaps it: its wait status, or none while it
  // still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds within);

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
  int next_id_ = 0;
};

// One call over the page's connection of serve mode, as the page makes it: its result line
// ({"t":"result","id":…,"ok":…,"value"|"error":…}), the events and channel messages before it
// passed over. Fails when none came within `limit`.
Result<nlohmann::ordered_json> page_call(WebSocketClient& page, int id, const std::string& cmd,
                                         const nlohmann::json& args = nlohmann::json::object(),
                                         std::chrono::seconds limit = std::chrono::seconds(120));


}  // namespace kelm::support
