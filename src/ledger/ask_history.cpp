#include "ledger/ask_history.h"

#include <algorithm>

#include "store/batches.h"
#include "ledger/obligations.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// Read a batch of rowids at a time; the rowid range drives it ("+" keeps the account's index out).
constexpr std::string_view kHistory = R"sql(
  SELECT o.rowid, o.id, o.chain_id, o.action_text, o.evidence_quote,
         o.promoted_task_id IS NOT NULL, o.first_seen_at, m.from_email, m.received_at
  FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id AND m.account = o.account
  WHERE o.rowid > ?1 AND +o.account = ?3
  ORDER BY o.rowid LIMIT ?2
)sql";

// One sender's asks: found through the sender's messages by the address as it is compared, then
// the asks whose evidence they are, so that a triage batch never walks the whole ledger.
constexpr std::string_view kSenderHistory = R"sql(
  SELECT o.rowid, o.id, o.chain_id, o.action_text, o.evidence_quote,
         o.promoted_task_id IS NOT NULL, o.first_seen_at, m.from_email, m.received_at
  FROM messages m
  JOIN obligations o ON o.evidence_message_id = m.id AND o.account = m.account
  WHERE lower(trim(m.from_email)) = ?4 AND o.rowid > ?1 AND +o.account = ?3
  ORDER BY o.rowid LIMIT ?2
)sql";

// The decisions of one sender's asks, each ask's together in append order.
constexpr std::string_view kSenderDecisions = R"sql(
  SELECT d.obligation_id, d.verdict, d.source, NULL, d.housekeeping, d.at
  FROM messages m
  JOIN obligations o ON o.evidence_message_id = m.id AND o.account = m.account
  CROSS JOIN obligation_decisions d INDEXED BY obligation_decisions_standing
  WHERE lower(trim(m.from_email)) = ?2 AND +o.account = ?1 AND d.obligation_id = o.id
  ORDER BY o.rowid, d.at, d.rowid
)sql";

// Decision logs read per hold of the lock.
constexpr std::size_t kLogsPerHold = 500;

}  // namespace

Result<std::vector<AskHistoryEntry>> sender_history(store::Store& store, std::string_view account,
                                                    const std::optional<std::string>& sender) {
  std::vector<AskHistoryEntry> entries;
  auto read = [&entries](const store::Statement& row) {
    AskHistoryEntry entry;
    entry.id = row.text(1);
    entry.key = ask_key(row.text(7), row.text(2), row.text(4), row.text(3), row.text(8));
    entry.received_at = row.text(8);
    entry.first_seen_at = row.text(6);
    entry.promoted = row.int64(5) != 0;
    entries.push_back(std::move(entry));
  };
  if (sender) {
    KELM_TRY_VOID(store::read_in_batches(store, kSenderHistory, read, account, *sender));
    // One sender's asks are few enough to fold in one hold, and a triage batch asks for them
    // once per candidate.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kSenderDecisions));
    KELM_TRY_VOID(statement.bind_all(account, *sender));
    KELM_TRY(auto standings, fold_standings(statement));
    for (auto& entry : entries) {
      const std::optional<Standing> standing = standing_in(standings, entry.id);
      entry.settled_by_person = standing && standing->settled_by_person;
      entry.open = is_open(standing);
    }
    return entries;
  }
  KELM_TRY_VOID(store::read_in_batches(store, kHistory, read, account));

  for (std::size_t at = 0; at < entries.size(); at += kLogsPerHold) {
    const std::size_t end = std::min(entries.size(), at + kLogsPerHold);
    KELM_TRY(auto lock, store::lock_store(store));
    for (std::size_t i = at; i < end; ++i) {
      KELM_TRY(auto log, decision_log(lock, entries[i].id));
      const auto standing = Standing::of(log);
      entries[i].settled_by_person = standing && standing->settled_by_person;
      entries[i].open = is_open(standing);
    }
  }
  return entries;
}

}  // namespace kelm::ledger
