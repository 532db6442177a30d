#pragma once
// The founder's own addresses as one set: the signed-in account's (owner.emails), the connected
// mailboxes', the sent-from addresses as a last resort, and the founder's extra addresses
// (owner.aliases). Below the commands and passes that need it (the identity the page shows, the
// classification of cloud mail, the whose-move sweep). Each read answers the store's or the
// lock's error text unchanged.

#include <string>
#include <vector>

#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::index {

// owner.emails cut at ",", empty pieces dropped, each piece exactly as stored.
Result<std::vector<std::string>> load_owner_emails(store::Store& store);
// owner.aliases cut at ",", each piece trimmed and lower-cased, empty pieces dropped.
Result<std::vector<std::string>> load_owner_aliases(store::Store& store);

// The founder's address set, not normalised: owner.emails whole; then each connected mailbox's
// address; when both gave nothing, the sent-from addresses instead; then the aliases. A mailbox
// address or alias is added only when no entry equals it ignoring ASCII case.
Result<std::vector<std::string>> owner_address_set(store::Store& store);

// Each trimmed and lower-cased, empty ones dropped, later duplicates dropped, first-seen order.
std::vector<std::string> normalise_addresses(std::vector<std::string> addresses);

}  // namespace kelm::index
