#pragma once
// The page's declarations of the command table, written as TypeScript from the table itself: each
// command's name, its argument object and its answer, each event with its payload, and each
// enumeration the records carry as the union of its names; beside them the provider models'
// catalogue, which the page lists without asking. The page build writes them to
// ui/src/commands/generated.ts, so a misspelt name, a missing argument, a wrong field or a word
// outside a closed set fails `tsc`.

#include <string>

#include "core/result.h"

namespace kelm::app {

// The whole file's text; fails when two records would share one TypeScript name.
Result<std::string> page_types();

}  // namespace kelm::app
