/*
 * Finds open obligations that are the same ask from one sender and picks the one that stays.
 * DuplicateSearch::find answers for a single obligation from cached sender lists and standings and
 * retires nothing itself, while retire_duplicates reads the account's history afresh and writes
 * the retirements. Both rank with keeps_before and spare what retirable refuses. The cache holds
 * true only if wrote() is called for each write between two finds, because read_again refreshes
 * just those ids.
 */
#include "ledger/duplicates.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "ledger/ledger_queries.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "store/store.h"

namespace kelm::ledger {

// The id breaks the last tie, so entries with different ids never rank equal and the keeper does
// not depend on read order. A promoted ask with evidence of 26 February ranks before an unpromoted
// one of 5 March.
bool keeps_before(const AskHistoryEntry& a, const AskHistoryEntry& b) {
  if (a.promoted != b.promoted) return a.promoted;
  if (a.settled_by_person != b.settled_by_person) return a.settled_by_person;
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return std::tie(a.first_seen_at, a.id) < std::tie(b.first_seen_at, b.id);
}

namespace {

bool retirable(const AskHistoryEntry& entry) { return !entry.settled_by_person && !entry.promoted; }

}  // namespace

// The standing is cached even when there is none, so an ask without a log is looked up once. After
// a write read_again must erase it, or the old answer would stay.
Result<void> DuplicateSearch::attach_log(AskHistoryEntry& entry) {
  auto known = standings_.find(entry.id);
  if (known == standings_.end()) {
    KELM_TRY(auto standing, standing_of(store_, entry.id));
    known = standings_.emplace(entry.id, std::move(standing)).first;
  }
  entry.settled_by_person = known->second && known->second->settled_by_person;
  entry.open = is_open(known->second);
  return ok();
}

Result<void> DuplicateSearch::read_again() {
  for (const auto& id : stale_) {
    standings_.erase(id);
    // Its row may have moved to another sender with its evidence, or gone.
    for (auto& [sender, asks] : by_sender_) {
      std::erase_if(asks, [&](const AskHistoryEntry& e) { return e.id == id; });
    }
    KELM_TRY(auto found, ask_with_sender(store_, account_, id));
    if (!found) continue;
    auto asks = by_sender_.find(found->sender);
    // A sender not loaded yet needs no insert: the first find for it reads the whole list.
    if (asks == by_sender_.end()) continue;
    // The binary search relies on each list being in rowid order, and the insert keeps it so.
    auto at = std::lower_bound(
        asks->second.begin(), asks->second.end(), found->entry.rowid,
        [](const AskHistoryEntry& e, std::int64_t rowid) { return e.rowid < rowid; });
    asks->second.insert(at, std::move(found->entry));
  }
  // Not reached after a failed read, so the ids stay stale and the next find reads them again.
  stale_.clear();
  return ok();
}

Result<std::optional<DuplicateAsk>> DuplicateSearch::find(std::string_view obligation_id) {
  std::optional<std::string> sender;
  {
    // The lock ends with this block; the reads below are handed the store, not this lock.
    KELM_TRY(auto lock, store::lock_store(store_));
    KELM_TRY(sender, duplicate_ask_sender(lock, obligation_id));
  }
  if (!sender || sender->empty()) return std::nullopt;
  KELM_TRY_VOID(read_again());
  auto known = by_sender_.find(*sender);
  if (known == by_sender_.end()) {
    KELM_TRY(auto asks, sender_asks(store_, account_, *sender));
    known = by_sender_.emplace(*sender, std::move(asks)).first;
  }
  auto& history = known->second;
  auto self = std::find_if(history.begin(), history.end(),
                           [&](const AskHistoryEntry& e) { return e.id == obligation_id; });
  if (self == history.end()) return std::nullopt;

  // Only the asks that compare as the same need their logs.
  std::vector<const AskHistoryEntry*> same;
  for (auto& entry : history) {
    if (&entry == &*self || !is_same_obligation(self->key, entry.key)) continue;
    KELM_TRY_VOID(attach_log(entry));
    // The pointers stay valid because the list neither grows nor shrinks until the answer is
    // built.
    if (entry.open) same.push_back(&entry);
  }
  if (same.empty()) return std::nullopt;
  // keeps_before reads settled_by_person, so the asked obligation needs its log too, but only once
  // it has a rival.
  KELM_TRY_VOID(attach_log(*self));

  const AskHistoryEntry* best = &*self;
  for (const auto* entry : same) {
    if (keeps_before(*entry, *best)) best = entry;
  }
  if (best != &*self) return DuplicateAsk{.kept_id = best->id, .to_retire = {}};
  DuplicateAsk answer{.kept_id = self->id, .to_retire = {}};
  for (const auto* entry : same) {
    if (retirable(*entry)) answer.to_retire.push_back(entry->id);
  }
  return answer;
}

Result<std::uint64_t> retire_duplicates(store::Store& store, std::string_view account,
                                        std::uint64_t limit) {
  KELM_TRY(auto history, sender_history(store, account, std::nullopt));
  std::map<std::pair<std::string, std::string>, std::vector<AskHistoryEntry>> groups;
  for (auto& entry : history) {
    if (!entry.open || entry.key.sender.empty() || entry.key.quote.empty()) continue;
    auto group = std::make_pair(entry.key.sender, entry.key.quote);
    groups[std::move(group)].push_back(std::move(entry));
  }

  std::uint64_t retired = 0;
  for (auto& [group_key, members] : groups) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(), keeps_before);
    // Each pass keeps the front member, retires its matches and carries the rest over in order, so
    // one group can end with several keepers.
    while (!members.empty()) {
      const AskHistoryEntry kept = members.front();
      std::vector<AskHistoryEntry> others;
      for (auto member = members.begin() + 1; member != members.end(); ++member) {
        if (!is_same_obligation(member->key, kept.key)) {
          others.push_back(std::move(*member));
          continue;
        }
        // A match that was ruled on or filed stays open, and it is not carried over to become a
        // keeper itself.
        if (!retirable(*member)) continue;
        // Checked before the write: with a limit of 3 and d4 kept, d3, d2 and d1 are retired and
        // d0 waits for the next run.
        if (retired >= limit) return limit;
        // The history was read before; the retirement reads the standing again as it writes.
        KELM_TRY(const bool done, retire_duplicate(store, member->id, kept.id));
        if (done) ++retired;
      }
      members = std::move(others);
    }
  }
  return retired;
}

namespace {

constexpr std::string_view kChainObligations =
    "SELECT id, action_text FROM obligations WHERE chain_id = ?1";

}  // namespace

Result<std::vector<std::string>> chain_obligations(store::Store& store, std::string_view chain_id) {
  // The rows are copied out so that lock and statement are gone before standing_of is called with
  // the store.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kChainObligations));
    KELM_TRY_VOID(statement.bind_all(chain_id));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      rows.emplace_back(statement.text(0), statement.text(1));
    }
  }
  std::vector<std::string> open;
  for (auto& [id, action] : rows) {
    KELM_TRY(auto standing, standing_of(store, id));
    if (is_open(standing)) open.push_back(std::move(action));
  }
  return open;
}

}  // namespace kelm::ledger
