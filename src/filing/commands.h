#pragma once
// The filing and ledger commands of the page: filing one ask by hand, taking back the assistant's
// filings, the filing kinds and choices, and the ledger's lists, views, counts, tallies, age sweep
// and rulings.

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
