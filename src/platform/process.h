#pragma once
// Child programs started for the back end (command-line agents, the local model server): always
// by argument vector, never through a shell, in a working folder of the caller's choosing, with
// standard input written from a text and standard output and error captured. The child leads a
// process group of its own, and the whole group is killed when the deadline passes or the caller
// gives up, so nothing it started outlives the call.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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

// An executable regular file (symbolic links followed).
bool is_executable_file(const std::filesystem::path& path);

}  // namespace kelm::platform
