#pragma once
// The page's declarations of the command table, written as TypeScript from the table itself: each
// command's name, its argument object and its answer, each event with its payload, and each
// enumeration the records carry as the union of its names; beside them the tables the page shows
// without asking (the provider models' catalogue, the local reading models) and the form of the
// fence around outside text. The page build writes them to ui/src/commands/generated.ts, so a
// misspelt name, a missing argument, a wrong field or a word outside a closed set fails `tsc`.

#include <string>

#include "core/result.h"

namespace kelm::app {

// The whole file's text; fails when two records would share one TypeScript name.
Result<std::string> page_types();

}  // namespace kelm::app
