#pragma once
// The program's command line: what it was asked to do and the texts of --help and --version.

#include <cstdint>
#include <string>
#include <vector>

#include "command/context.h"
#include "core/result.h"

namespace kelm::app {

enum class Mode : std::uint8_t { kWindow, kServe, kCall, kCalls, kHelp, kVersion };

struct CommandLine {
  Mode mode = Mode::kWindow;
  std::string call_name;   // --call NAME
  std::string call_args;   // the JSON after NAME, "{}" when absent
  int port = 0;            // --port N; 0 picks a free port
  // --model-wait-ms N, --quest-run-limit-ms N, --imap-idle-ms N: limits in place of the built-in
  // ones for this start, in whole milliseconds above 0.
  command::RunLimits limits;
  std::vector<std::string> rest;  // everything else (deep links among them)
};

// Reads argv[1..]. Fails with a sentence naming the argument that does not fit, an option it does
// not know among them; anything else that does not start with "-" (a deep link) goes to `rest`.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

std::string help_text();
std::string version_text();

}  // namespace kelm::app
