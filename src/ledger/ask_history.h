#pragma once
// An account's obligations with their ask keys, filing state and what their logs say: what the
// duplicate search and the filing pass compare asks against.

#include <cstdint>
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
  std::int64_t rowid = 0;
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

// One sender's asks in rowid order, without what their logs say (`settled_by_person` and `open`
// are left false), in one hold of the lock.
Result<std::vector<AskHistoryEntry>> sender_asks(store::Store& store, std::string_view account,
                                                 std::string_view sender);

// One ask of the account with its sender (trimmed and lower-cased), as sender_asks reads it; none
// when the obligation or its evidence message is missing.
struct SenderAsk {
  std::string sender;
  AskHistoryEntry entry;
};
Result<std::optional<SenderAsk>> ask_with_sender(store::Store& store, std::string_view account,
                                                 std::string_view obligation_id);

}  // namespace kelm::ledger
