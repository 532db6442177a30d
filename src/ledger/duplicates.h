#pragma once
// The same ask from the same sender on two threads becomes two obligations (the chain is part of
// the id). One of them is kept open; the others are closed for bookkeeping with a note naming the
// kept one. Obligations a person ruled on and obligations filed as tasks are never retired.

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/ask_history.h"
#include "ledger/obligations.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

// Best first: promoted, ruled on by a person, later evidence, earlier first sighting, smaller id.
bool keeps_before(const AskHistoryEntry& a, const AskHistoryEntry& b);

struct DuplicateAsk {
  std::string kept_id;
  // Empty when another obligation is kept (then the one asked about is the duplicate); else the
  // open same asks that may be retired in its favour, in history order.
  std::vector<std::string> to_retire;
};

// The duplicate search of one triage batch, which asks about many candidates in a row, often of
// the same sender: each sender's asks are read once, what their logs say only for the asks a search
// compares, and every ask the batch reports having written is read again before the next search.
// So each search answers what a new search would answer after the same writes.
class DuplicateSearch {
 public:
  DuplicateSearch(store::Store& store, std::string account)
      : store_(store), account_(std::move(account)) {}

  // The obligation's row or its log was written since it may have been read.
  void wrote(std::string_view obligation_id) { stale_.emplace(obligation_id); }

  // None when the obligation, its evidence message or its sender is missing, or no other open
  // obligation is the same ask.
  Result<std::optional<DuplicateAsk>> find(std::string_view obligation_id);

 private:
  Result<void> read_again();
  // Fills the entry's `open` and `settled_by_person` from its log, read once.
  Result<void> attach_log(AskHistoryEntry& entry);

  store::Store& store_;
  std::string account_;
  std::map<std::string, std::vector<AskHistoryEntry>, std::less<>> by_sender_;
  std::map<std::string, std::optional<Standing>, std::less<>> standings_;
  std::set<std::string, std::less<>> stale_;
};

// Retires the duplicates of the whole account, at most `limit` of them; answers how many.
Result<std::uint64_t> retire_duplicates(store::Store& store, std::string_view account,
                                        std::uint64_t limit);

// The action texts of the chain's obligations that are still open, in no particular order.
Result<std::vector<std::string>> chain_obligations(store::Store& store, std::string_view chain_id);

}  // namespace kelm::ledger
