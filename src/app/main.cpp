// The process entry: reads the command line and starts the asked-for mode.

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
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
      std::fputs("kelm: this mode is not available yet\n", stderr);
      return 1;
  }
  return 1;
}
