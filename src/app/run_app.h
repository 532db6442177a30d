#pragma once
// The program's start in its interactive modes: single instance, the configuration record, the
// setup step, the dispatcher and the shell (the window when a display is present, else serve
// mode), running until the window closes or SIGINT or SIGTERM arrives.

#include <signal.h>

#include <functional>
#include <memory>

#include "app/cli.h"
#include "app/config_record.h"
#include "app/single_instance.h"
#include "shell/page.h"

namespace kelm::app {

// Runs the app in the desktop window on the calling thread until the window closes, then answers
// the exit status (1 when the window could not be opened). `signals` (SIGINT and SIGTERM) are
// blocked in every thread started so far; the window takes them once its loop runs. `instance`,
// when set, holds the single-instance claim for the window to listen on and to drop at its end.
// `limits` are those of the command line.
using WindowRunner = std::function<int(const ConfigRecord& record, const sigset_t& signals,
                                       std::unique_ptr<InstanceListener>& instance,
                                       const command::RunLimits& limits)>;

// Answers the process's exit status: 0 after a normal end or a hand-over to the running
// instance, 101 when the configuration record could not be built, 1 when the shell cannot start.
// `window` is the kelm-window program's; kelm has none, and when a window is asked for on a
// display it starts kelm-window from its own folder in its place (the same arguments), before it
// claims the single instance or starts a thread, so its own process never loads the window's
// libraries. Without that program it says so on standard error and serves the page.
int run_app(const CommandLine& line, int argc, char** argv, const WindowRunner& window);

// The page's files from the record's table, under its policy; the same for both shells. The
// record must outlive the source.
shell::PageSource page_source(const ConfigRecord& record);

}  // namespace kelm::app
