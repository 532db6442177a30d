#include "app/program_main.h"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/endpoints.h"
#include "app/headless.h"
#include "model/limits.h"

namespace kelm::app {

int program_main(int argc, char** argv, const WindowRunner& window) {
  // A peer that goes away must not end the program; writes report it as an error instead.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = parse_command_line(args);
  if (!line) {
    std::fprintf(stderr, "kelm: %s\n\n%s", line.error().c_str(), help_text().c_str());
    return 2;
  }
  switch (line->mode) {
    case Mode::kHelp:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case Mode::kVersion:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case Mode::kWindow:
    case Mode::kServe:
    case Mode::kCall:
    case Mode::kCalls:
      break;
  }

  if (auto endpoints = init_endpoints(); !endpoints) {
    std::fprintf(stderr, "kelm: %s\n", endpoints.error().c_str());
    return 2;
  }

  // Read by every model call however deep, so set for the whole process, like the endpoints.
  if (const auto wait = line->limits.model_call) model::set_call_limits({*wait, *wait});

  switch (line->mode) {
    case Mode::kCall:
      return run_call(line->call_name, line->call_args, stdout, line->limits);
    case Mode::kCalls:
      return run_calls(std::cin, stdout, line->limits);
    default:
      return run_app(*line, argc, argv, window);
  }
}

}  // namespace kelm::app
