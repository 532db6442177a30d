#pragma once
// The gathered command table: every subsystem's rows, grouped by the subsystem that owns the body,
// and the events the page listens to. Built once, on first use, and only read afterwards.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "command/row.h"

namespace kelm::app {

struct CommandTable {
  std::vector<command::Row> rows;
  std::unordered_map<std::string_view, std::size_t> by_name;
  // Names that two subsystems both declare (the first row is kept); empty in a sound build.
  std::vector<std::string_view> duplicates;
  // Every event the back end sends to the page.
  std::vector<command::EventRow> events;

  const command::Row* find(std::string_view name) const;
};

const CommandTable& gathered_commands();

}  // namespace kelm::app
