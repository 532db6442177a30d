#pragma once
// The filing folder's page commands: the four filing commands (filing one ask by hand, taking back
// the assistant's filings, the filing kinds and choices) and the ledger's eight (its lists, views,
// evidence, counts, tallies, age sweep and rulings, in ledger_commands.cpp). The ledger's commands
// live here, above ledger/, because its views leave out what the founder's filing choices hide.

#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"

namespace kelm::filing {

struct AccountArgs {
  std::string account;
};
const JsonRecord<AccountArgs>& json_shape(const AccountArgs*);

std::vector<command::Row> ledger_commands();
std::vector<command::Row> filing_commands();
// Both of the above.
std::vector<command::Row> commands();

}  // namespace kelm::filing
