#pragma once
// An account's obligations with their ask keys, filing state and what their logs say: what the
// duplicate search and the filing pass compare asks against.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/ask_identity.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

struct AskHistoryEntry {
  std::string id;
  AskKey key;
  std::string received_at;
  std::string first_seen_at;
  bool promoted = false;
  bool settled_by_person = false;  // the standing comes from a person's decision
  bool open = false;               // no standing, or an open one
};

// Every obligation of the account whose evidence message still exists, in no particular order;
// with a sender (already trimmed and lower-cased) only that sender's. Takes the store lock per
// read and releases it between them.
Result<std::vector<AskHistoryEntry>> sender_history(store::Store& store, std::string_view account,
                                                    const std::optional<std::string>& sender);

}  // namespace kelm::ledger
