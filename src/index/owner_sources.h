#pragma once
// The founder's addresses as the mail index knows them: those of the connected mailboxes and those
// that outbound mail was sent from. Each operation holds the store lock for its whole length and
// answers the lock's or SQLite's error text unchanged.

#include <string>
#include <vector>

#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::index {

// The addresses of mail_accounts, trimmed and lower-cased, without empty ones, distinct, in
// ascending byte order.
Result<std::vector<std::string>> mail_account_addresses(store::Store& store);

// The sender addresses of messages whose direction is 'out' or 'outbound', trimmed and
// lower-cased, without empty ones, distinct, in ascending byte order.
Result<std::vector<std::string>> sent_from_addresses(store::Store& store);

}  // namespace kelm::index
