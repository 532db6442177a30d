// Compiled by its test alone (CommandRow.AnUnknownStateDoesNotBuild), which expects the compiler
// to refuse the row below: "indx" names no state a body can declare.

#include "command/row.h"

namespace kelm::command {
namespace {

Reply<void> misspelt(CommandContext&, NoArgs) { return ok(); }

}  // namespace

Row misspelt_row() { return sync_row<&misspelt>("misspelt", "indx"); }

}  // namespace kelm::command
