#include "ledger/ask_history.h"

#include <map>

#include "ledger/obligations.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

constexpr std::string_view kHistory = R"sql(
  SELECT o.id, o.chain_id, o.action_text, o.evidence_quote, o.promoted_task_id IS NOT NULL,
         o.first_seen_at, m.from_email, m.received_at
  FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id AND m.account = o.account
  WHERE o.account = ?1 AND (?2 IS NULL OR lower(trim(m.from_email)) = ?2)
)sql";

}  // namespace

Result<std::vector<AskHistoryEntry>> sender_history(store::Store& store, std::string_view account,
                                                    const std::optional<std::string>& sender) {
  std::vector<AskHistoryEntry> entries;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kHistory));
    KELM_TRY_VOID(statement.bind_all(account, sender));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      AskHistoryEntry entry;
      entry.id = statement.text(0);
      entry.key = ask_key(statement.text(6), statement.text(1), statement.text(3),
                          statement.text(2), statement.text(7));
      entry.received_at = statement.text(7);
      entry.first_seen_at = statement.text(5);
      entry.promoted = statement.int64(4) != 0;
      entries.push_back(std::move(entry));
    }
  }

  auto settle = [](AskHistoryEntry& entry, const std::vector<Decision>& log) {
    const auto standing = Standing::of(log);
    entry.settled_by_person = standing && standing->settled_by_person;
    entry.open = is_open(standing);
  };
  if (sender) {
    for (auto& entry : entries) {
      KELM_TRY(auto log, decision_log(store, entry.id));
      settle(entry, log);
    }
  } else {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto logs, account_decision_logs(lock, account));
    static const std::vector<Decision> kNoDecisions;
    for (auto& entry : entries) {
      auto found = logs.find(entry.id);
      settle(entry, found == logs.end() ? kNoDecisions : found->second);
    }
  }
  return entries;
}

}  // namespace kelm::ledger
