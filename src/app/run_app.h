#pragma once
// The program's start in its interactive modes: single instance, the configuration record, the
// setup step, the dispatcher and the shell (the window when a display is present, else serve
// mode), running until the window closes or SIGINT or SIGTERM arrives.

#include "app/cli.h"

namespace kelm::app {

// Answers the process's exit status: 0 after a normal end or a hand-over to the running
// instance, 101 when the configuration record could not be built, 1 when the shell cannot start.
int run_app(const CommandLine& line, int argc, char** argv);

}  // namespace kelm::app
