#pragma once
// The process entry of both programs: kelm, which loads none of the window's libraries, and
// kelm-window, the same program with the desktop window.

#include "app/run_app.h"

namespace kelm::app {

// Reads the command line, checks the test endpoints and starts the asked-for mode; answers the
// process's exit status. `window` is empty in kelm (see run_app).
int program_main(int argc, char** argv, const WindowRunner& window);

}  // namespace kelm::app
