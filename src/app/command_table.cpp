/*
 * Collects the command rows and events of the subsystems into one table and finds rows by name.
 * The rows sit in a vector in the order they were added, with a map from name to position beside
 * it. On a name clash the row added first stays and the name is noted as a duplicate, so the order
 * of the add calls decides which one answers.
 */
#include "app/command_table.h"

#include "agents/commands.h"
#include "answers/commands.h"
#include "app/background.h"
#include "app/commands.h"
#include "brief/commands.h"
#include "cloud/commands.h"
#include "devices/commands.h"
#include "filing/commands.h"
#include "harness/commands.h"
#include "mail/commands.h"
#include "memory/commands.h"
#include "model/commands.h"
#include "passes/installation.h"
#include "quests/commands.h"
#include "scheduler/commands.h"
#include "tools/commands.h"
#include "triage/commands.h"

namespace kelm::app {

namespace {

using command::Row;

CommandTable gather() {
  CommandTable table;
  auto add = [&table](std::vector<Row> rows) {
    for (auto& row : rows) {
      if (table.by_name.contains(row.name)) {
        table.duplicates.push_back(row.name);
        continue;
      }
      // The size before the push is the position the row is about to get. A position stays right
      // when the vector grows and moves its rows, where a pointer would not.
      table.by_name.emplace(row.name, table.rows.size());
      table.rows.push_back(std::move(row));
    }
  };
  add(app_commands());
  // The subsystems below the agents and the passes get what they do with them handed in here.
  add(cloud::commands(passes::session_agent_hooks()));
  add(mail::commands(passes::mail_command_steps()));
  add(model::commands());
  add(agents::commands());
  add(tools::commands());
  add(scheduler::commands(pass_runner()));
  add(triage::commands());
  add(filing::commands());
  add(devices::commands());
  add(brief::commands());
  add(memory::commands());
  add(harness::commands());
  add(answers::commands());
  add(quests::commands());
  for (auto& event : cloud::events()) table.events.push_back(event);
  for (auto& event : mail::events()) table.events.push_back(event);
  for (auto& event : scheduler::events()) table.events.push_back(event);
  for (auto& event : quests::events()) table.events.push_back(event);
  return table;
}

}  // namespace

const Row* CommandTable::find(std::string_view name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : &rows[it->second];
}

const CommandTable& gathered_commands() {
  // Built by the first caller while others wait, and never deleted, so it can still be read while
  // statics are destroyed at exit.
  static const CommandTable* table = new CommandTable(gather());
  return *table;
}

}  // namespace kelm::app
