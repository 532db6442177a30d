#pragma once
// The page's declarations of the command table, written as TypeScript from the table itself: each
// command's name, its argument object and its answer, and each event with its payload; beside
// them the provider models' catalogue, which the page lists without asking. The page build writes
// them to ui/src/commands/generated.ts, so a misspelt name, a missing argument or a wrong field
// fails `tsc`.

#include <string>

#include "core/result.h"

namespace kelm::app {

// The whole file's text; fails when two records would share one TypeScript name.
Result<std::string> page_types();

}  // namespace kelm::app
