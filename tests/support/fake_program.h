#pragma once
// Fake command-line programs (`claude`, `codex`, `ollama`, ...) for tests: an executable of the
// given name in a test's bin folder that does what the test scripted (output in timed pieces,
// exit code, or hanging until killed) and records every run: argument vector, environment,
// working folder and standard input.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/child_process.h"

namespace kelm::support {

enum class Stream : std::uint8_t { Out, Err };

struct OutputPiece {
  Stream stream = Stream::Out;
  std::string text{};  // any bytes, UTF-8 or not
  std::chrono::milliseconds pause_before{0};  // waited before the piece is written
  // When set, the program first POSTs this body to the local tool server its arguments name (a
  // `claude` --mcp-config file, or `codex` -c mcp_servers.kelm.* settings with the token in the
  // environment variable they name), and "{{mcp}}" in `text` becomes the answer "STATUS BODY"
  // as a JSON string.
  std::optional<std::string> mcp_request{};
  // When set, the piece first waits until this file exists: a step the test releases once it has
  // set up what the step needs.
  std::optional<std::filesystem::path> wait_for{};
};

enum class Ending : std::uint8_t {
  Exit,            // exits with `exit_code` after the last piece
  HangUntilKilled  // stays after the last piece until a signal ends it
};

enum class InputUse : std::uint8_t {
  ReadToEnd,  // reads standard input to its end before anything else, as a one-shot agent call does
  Ignore      // never reads it; the record's input is empty
};

struct Behaviour {
  std::vector<OutputPiece> output{};
  int exit_code = 0;
  Ending ending = Ending::Exit;
  InputUse input = InputUse::ReadToEnd;
};

// One run of a fake program. The record is written before the first piece of output, so once a
// test has seen output the run's record is there.
struct Invocation {
  int call = 0;  // 0 for the program's first run
  std::vector<std::string> argv{};
  Environment environment{};  // all of it, as the program received it
  std::filesystem::path working_dir{};
  std::string input{};
  // The contents of every argument that named an existing file when the run started (a
  // configuration file the caller removes afterwards), by that argument.
  std::map<std::string, std::string> files{};
};

class FakeProgram {
 public:
  // Places the executable `name` into `bin_dir` (created when missing); its script and record sit
  // beside it as hidden files. Until scripted it reads its input, prints nothing and exits 0. A
  // failure to place it is recorded as a failure of the running test.
  FakeProgram(std::filesystem::path bin_dir, std::string name);

  // Every run behaves so.
  void script(const Behaviour& behaviour);
  // Run i behaves as runs[i]; runs past the end behave as the last.
  void script(const std::vector<Behaviour>& runs);

  const std::filesystem::path& executable() const { return executable_; }
  const std::string& name() const { return name_; }

  // Every run so far, in the order the runs started.
  Result<std::vector<Invocation>> invocations() const;

 private:
  std::filesystem::path executable_;
  std::string name_;
};

// The built kelm_fake_program that every fake program is a copy of.
std::filesystem::path fake_program_binary();

}  // namespace kelm::support
