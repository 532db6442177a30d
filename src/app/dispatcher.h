#pragma once
// The one command table and the dispatcher that answers the page's calls. The table gathers every
// subsystem's rows (command/row.h): 162 names. The dispatcher checks the state a command declares,
// reads nothing itself (each row reads its own arguments), runs the body and sends exactly one
// answer per call.

#include <span>
#include <string_view>

#include "app/app.h"
#include "command/call.h"
#include "command/row.h"

namespace kelm::app {

using command::Answered;
using command::channel_argument_name;

// All 162 commands, grouped by the subsystem that owns the body.
std::span<const command::Row> command_table();
// The row of that exact (case-sensitive) name, or nullptr.
const command::Row* find_command(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  // Handles a call whose name is in the table: a synchronous command is answered before this
  // returns, an asynchronous one is moved into a task that answers it. Answers false (and leaves
  // the call unanswered) for any other name.
  bool invoke(command::PageCall call);

  // invoke, as the shell's call handler. The dispatcher must outlive the shell's use of it.
  command::CallHandler handler();

 private:
  App& app_;
};

}  // namespace kelm::app
