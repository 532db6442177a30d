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

// One sender's asks: found through the sender's messages by the address as it is compared (the
// index holds what is read of each message), then the asks whose evidence they are, so that a
// triage batch never walks the whole ledger. Read in one go: the founder's own address can be the
// sender of tens of thousands of messages, and every batch of a rowid walk would find them again.
constexpr std::string_view kSenderHistory = R"sql(
  SELECT o.rowid, o.id, o.chain_id, o.action_text, o.evidence_quote,
         o.promoted_task_id IS NOT NULL, o.first_seen_at, m.from_email, m.received_at
  FROM messages m INDEXED BY messages_by_sender_key
  JOIN obligations o ON o.evidence_message_id = m.id AND o.account = m.account
  WHERE lower(trim(m.from_email)) = ?2 AND m.account = ?1
  ORDER BY o.rowid
)sql";

constexpr std::string_view kAskWithSender = R"sql(
  SELECT o.rowid, o.id, o.chain_id, o.action_text, o.evidence_quote,
         o.promoted_task_id IS NOT NULL, o.first_seen_at, m.from_email, m.received_at,
         lower(trim(m.from_email))
  FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id AND m.account = o.account
  WHERE o.id = ?2 AND o.account = ?1
)sql";

// The decisions of one sender's asks, each ask's together in append order.
constexpr std::string_view kSenderDecisions = R"sql(
  SELECT d.obligation_id, d.verdict, d.source, NULL, d.housekeeping, d.at
  FROM messages m INDEXED BY messages_by_sender_key
  JOIN obligations o ON o.evidence_message_id = m.id AND o.account = m.account
  CROSS JOIN obligation_decisions d INDEXED BY obligation_decisions_standing
  WHERE lower(trim(m.from_email)) = ?2 AND m.account = ?1 AND d.obligation_id = o.id
  ORDER BY o.rowid, d.at, d.rowid
)sql";

// Decision logs read per hold of the lock.
constexpr std::size_t kLogsPerHold = 500;

// An ask as kHistory, kSenderHistory and kAskWithSender read it.
template <class Row>
AskHistoryEntry history_entry(const Row& row) {
  AskHistoryEntry entry;
  entry.rowid = row.int64(0);
  entry.id = row.text(1);
  entry.key = ask_key(row.text(7), row.text(2), row.text(4), row.text(3), row.text(8));
  entry.received_at = row.text(8);
  entry.first_seen_at = row.text(6);
  entry.promoted = row.int64(5) != 0;
  return entry;
}

// The rows of one of the statements above, copied out in one hold of the lock so that they are
// judged after it.
Result<std::vector<store::CopiedRow>> copied_rows(store::Store& store, std::string_view sql,
                                                  std::string_view account, std::string_view key) {
  std::vector<store::CopiedRow> rows;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  KELM_TRY_VOID(statement.bind_all(account, key));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    rows.emplace_back(statement);
  }
  return rows;
}

}  // namespace

Result<std::vector<AskHistoryEntry>> sender_asks(store::Store& store, std::string_view account,
                                                 std::string_view sender) {
  KELM_TRY(const auto rows, copied_rows(store, kSenderHistory, account, sender));
  std::vector<AskHistoryEntry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back(history_entry(row));
  return entries;
}

Result<std::optional<SenderAsk>> ask_with_sender(store::Store& store, std::string_view account,
                                                 std::string_view obligation_id) {
  KELM_TRY(const auto rows, copied_rows(store, kAskWithSender, account, obligation_id));
  if (rows.empty()) return std::nullopt;
  return SenderAsk{.sender = rows.front().text(9), .entry = history_entry(rows.front())};
}

Result<std::vector<AskHistoryEntry>> sender_history(store::Store& store, std::string_view account,
                                                    const std::optional<std::string>& sender) {
  std::vector<AskHistoryEntry> entries;
  auto read = [&entries](const store::CopiedRow& row) { entries.push_back(history_entry(row)); };
  if (sender) {
    KELM_TRY(entries, sender_asks(store, account, *sender));
    // One sender's asks are few enough to fold in one hold.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare_cached(kSenderDecisions));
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
