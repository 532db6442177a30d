// The process entry: reads the command line, checks the test endpoints and starts the asked-for mode.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/endpoints.h"
#include "app/headless.h"
#include "app/run_app.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the program; writes report it as an error instead.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = kelm::app::parse_command_line(args);
  if (!line) {
    std::fprintf(stderr, "kelm: %s\n", line.error().c_str());
    return 2;
  }
  switch (line->mode) {
    case kelm::app::Mode::kHelp:
      std::fputs(kelm::app::help_text().c_str(), stdout);
      return 0;
    case kelm::app::Mode::kVersion:
      std::fputs(kelm::app::version_text().c_str(), stdout);
      return 0;
    case kelm::app::Mode::kWindow:
    case kelm::app::Mode::kServe:
    case kelm::app::Mode::kCall:
    case kelm::app::Mode::kCalls:
      break;
  }

  if (auto endpoints = kelm::app::init_endpoints(); !endpoints) {
    std::fprintf(stderr, "kelm: %s\n", endpoints.error().c_str());
    return 2;
  }

  switch (line->mode) {
    case kelm::app::Mode::kCall:
      return kelm::app::run_call(line->call_name, line->call_args, stdout);
    case kelm::app::Mode::kCalls:
      return kelm::app::run_calls(std::cin, stdout);
    default:
      return kelm::app::run_app(*line, argc, argv);
  }
}
