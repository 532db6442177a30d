#pragma once
// Programs started by tests and fixtures: always by argument vector (never through a shell), with
// a chosen environment, working folder and standard input; either run to completion with their
// output captured, or left running in the background until the handle goes away.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kelm::support {

// A child's environment by variable name; ordered so that recorded environments print stably.
using Environment = std::map<std::string, std::string>;

// This process's environment as it is now.
Environment current_environment();

// Puts `folder` first on the environment's PATH (the only entry when PATH was unset).
void prepend_path(Environment& environment, const std::filesystem::path& folder);

struct ProgramCall {
  std::vector<std::string> argv{};  // argv[0] without a '/' is looked up on the child's own PATH
  std::optional<Environment> environment{};            // this process's environment when absent
  std::optional<std::filesystem::path> working_dir{};  // this process's when absent
  std::string input{};  // written to standard input, which is then closed
};

struct ProgramRun {
  int exit_code = -1;  // -1 when the program was ended by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string out{};
  std::string err{};
};

// Runs the program to its end. Fails only when it cannot be started at all.
Result<ProgramRun> run_program(const ProgramCall& call);

// A program left running in its own process group. Destroying the handle kills the group with
// SIGKILL and reaps the program. When started from the process's main thread the program is also
// sent SIGKILL if the test process dies first, so a crashed test leaves no daemon behind (the
// kernel ties that signal to the starting thread, so it is not set up from other threads).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // True until the program has ended; reaps it when it has.
  bool running();

  // How it ended, once `running()` returned false or `kill()` or `wait()` returned.
  const std::optional<ProgramRun>& ended() const { return ended_; }

  // Waits at most `limit` for the program to end by itself. Fails when it is still running.
  Result<ProgramRun> wait(std::chrono::milliseconds limit);

  // Kills the whole process group with SIGKILL and reaps the program; idempotent.
  void kill();

 private:
  void record_status(int status);

  pid_t pid_ = -1;
  std::optional<ProgramRun> ended_;
};

// True while a process of the group is alive; ended processes that await reaping do not count.
bool process_group_alive(pid_t group);
// The state letter /proc gives the process ('Z' while it waits to be reaped), or none once nothing
// holds its number.
std::optional<char> process_state(pid_t pid);

// Starts the program in the background with standard output and standard error appended to the
// given files. `call.input` must fit into a pipe (64 KiB): the program may never read it.
Result<Child> start_program(const ProgramCall& call, const std::filesystem::path& out_file,
                            const std::filesystem::path& err_file);

// Looks every 10 ms until `holds` does; false once `limit` has passed first. A safety net for what
// another process or thread brings about, never a measure of how long that takes.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit);

// Waits at most `limit` until the file exists and contains `text`; answers the file's content.
Result<std::string> wait_for_text(const std::filesystem::path& file, std::string_view text,
                                  std::chrono::milliseconds limit);

// The whole content of a file; fails with a sentence when it cannot be read.
Result<std::string> read_text_file(const std::filesystem::path& file);

}  // namespace kelm::support
