#pragma once
// Child programs started for the back end (command-line agents, the local model server): always
// by argument vector, never through a shell, in a working folder of the caller's choosing, with
// standard input written from a text and standard output and error captured. The child leads a
// process group of its own, and the whole group is killed when the deadline passes or the caller
// gives up, so nothing it started outlives the call. The child is also killed when this program
// ends, however it ends (a parent-death signal), so an agent never runs on without it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kelm::platform {

struct ProcessCall {
  std::filesystem::path program;   // an absolute path or one relative to the working folder
  std::vector<std::string> args;   // after the program's own name
  std::filesystem::path working_dir;
  std::string input;               // written to standard input, which is then closed
  std::chrono::milliseconds deadline{std::chrono::minutes(3)};
};

struct ProcessRun {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;  // the deadline passed and the group was killed; out and err so far
};

// Runs the program to its end, blocking the calling thread. `cancel`, when given, is polled: once
// true the group is killed and the run answers as timed out. Fails only when the program could
// not be started ("cannot start PROGRAM: cause"); a child that cannot read its input or exits
// early is still a run.
Result<ProcessRun> run_process(const ProcessCall& call, const std::atomic<bool>* cancel = nullptr);

// The same from a coroutine, on the runtime's blocking pool (inline without a runtime). A
// coroutine dropped while the child runs kills the group.
boost::asio::awaitable<Result<ProcessRun>> run_process_async(ProcessCall call);

// Starts a program that outlives the call (a local server): standard input, output and error on
// the null device, a session of its own so that it is not ended with the caller's process group.
// A detached thread waits for it, so it is reaped whenever it ends. Answers its process id, or
// the system's description of why it could not be started.
Result<int> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Polled while a child is waited for: true ends the wait (a cancelled run, an abandoned task).
using StopCheck = std::function<bool()>;

struct ChildSpec {
  std::filesystem::path program;  // an absolute path or one relative to the working folder
  std::vector<std::string> args;  // after the program's own name
  std::filesystem::path working_dir;
  // Set on top of this process's own environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A child whose output is read as it comes, line by line: standard input, output and error are
// pipes, standard error is drained into a buffer whenever the child is waited for, so a child
// that writes much there cannot stall. The child leads its own process group; dropping the
// handle kills the whole group and reaps the child. One thread at a time.
class ChildProcess {
 public:
  // Fails with "cannot start PROGRAM: cause".
  static Result<ChildProcess> start(const ChildSpec& spec);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Writes the whole text to standard input, then closes it. Fails with the system's reason, or
  // "the program stopped reading its input" when it accepted nothing; the input is closed either
  // way. Output that arrives meanwhile is kept for read_line.
  Result<void> write_input(std::string_view text, const StopCheck& stop);
  // The next line of standard output, without its line feed and a carriage return before it, as
  // the bytes came (they need not be UTF-8). None at the end of the output, and once stop()
  // answered true. A last line without a line feed is still a line.
  std::optional<std::string> read_line(const StopCheck& stop);
  // Waits for the child to exit: its exit code, or -1 when a signal ended it. Once stop()
  // answers true the group is killed and the wait fails with "the wait was cancelled".
  Result<int> wait(const StopCheck& stop);
  // Whatever the child wrote on standard error so far.
  const std::string& error_output() const { return err_; }
  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  // Reads what is ready (or waits up to the poll interval) on the open pipes.
  void pump(bool want_input);
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;  // observed by wait(); the child is reaped when the handle goes
  int exit_code_ = -1;
  std::string pending_;  // standard output not yet handed out as lines
  std::string err_;
};

// An executable regular file (symbolic links followed).
bool is_executable_file(const std::filesystem::path& path);

}  // namespace kelm::platform
