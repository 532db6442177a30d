#include "ledger/tallies.h"

#include "core/json_writer.h"
#include "index/accounts.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

constexpr std::string_view kAcceptedCount =
    "SELECT COUNT(*) FROM extractions WHERE account IN " KELM_ACCOUNTS_READ_UNDER("?1")
    " AND accepted = 1";

constexpr std::string_view kDroppedByGuard = R"sql(
  SELECT guard, COUNT(*) FROM extractions
  WHERE account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND accepted = 0 AND guard IS NOT NULL
  GROUP BY guard ORDER BY 2 DESC
)sql";

}  // namespace

Result<LedgerTally> extraction_tally(store::Store& store, std::string_view account) {
  LedgerTally tally;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto accepted, lock->prepare(kAcceptedCount));
  KELM_TRY_VOID(accepted.bind_all(account));
  KELM_TRY_VOID(accepted.step());
  tally.accepted = accepted.int64(0);
  KELM_TRY(auto dropped, lock->prepare(kDroppedByGuard));
  KELM_TRY_VOID(dropped.bind_all(account));
  while (true) {
    KELM_TRY(bool row, dropped.step());
    if (!row) break;
    tally.dropped.emplace_back(dropped.text(0), dropped.int64(1));
  }
  return tally;
}

namespace {

constexpr std::string_view kPerModel = R"sql(
  SELECT model, SUM(accepted = 1), SUM(accepted = 0 AND guard = 'anchor'), COUNT(*)
  FROM extractions WHERE account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND at >= ?2
  GROUP BY model ORDER BY COUNT(*) DESC
)sql";

constexpr std::string_view kPerModelAndGuard = R"sql(
  SELECT model, guard, COUNT(*) FROM extractions
  WHERE account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND at >= ?2 AND accepted = 0 AND guard IS NOT NULL
  GROUP BY model, guard ORDER BY 3 DESC
)sql";

}  // namespace

Result<std::vector<JudgeTally>> extraction_stats_by_model(store::Store& store,
                                                          std::string_view account,
                                                          std::string_view since) {
  std::vector<JudgeTally> models;
  struct GuardRow {
    std::string model, guard;
    std::int64_t count = 0;
  };
  std::vector<GuardRow> guards;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto per_model, lock->prepare(kPerModel));
    KELM_TRY_VOID(per_model.bind_all(account, since));
    while (true) {
      KELM_TRY(bool row, per_model.step());
      if (!row) break;
      models.push_back(JudgeTally{.model = per_model.text(0),
                                  .accepted = per_model.int64(1),
                                  .judged = per_model.int64(3) - per_model.int64(2),
                                  .dropped = {}});
    }
    KELM_TRY(auto per_guard, lock->prepare(kPerModelAndGuard));
    KELM_TRY_VOID(per_guard.bind_all(account, since));
    while (true) {
      KELM_TRY(bool row, per_guard.step());
      if (!row) break;
      guards.push_back({per_guard.text(0), per_guard.text(1), per_guard.int64(2)});
    }
  }
  for (auto& model : models) {
    for (const auto& guard : guards) {
      if (guard.model == model.model) model.dropped.emplace_back(guard.guard, guard.count);
    }
  }
  return models;
}

namespace {

// A person's ruling of not owed counts even when a later ruling reopened the obligation.
constexpr std::string_view kNotOwedByClass = R"sql(
  SELECT COALESCE(m.noise_class, 'unknown') AS class, SUM(d.obligation_id IS NOT NULL), COUNT(*)
  FROM obligations o
  JOIN messages m ON m.id = o.evidence_message_id
  LEFT JOIN (SELECT DISTINCT obligation_id FROM obligation_decisions
             WHERE verdict = 'not_owed' AND source = 'person' AND housekeeping = 0) d
    ON d.obligation_id = o.id
  WHERE o.account = ?1 AND o.first_seen_at >= ?2
  GROUP BY class
  HAVING SUM(d.obligation_id IS NOT NULL) > 0
  ORDER BY 2 DESC
)sql";

}  // namespace

Result<std::vector<ClassRuling>> not_owed_by_class(store::Store& store, std::string_view account,
                                                   std::string_view since) {
  std::vector<ClassRuling> classes;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kNotOwedByClass));
  KELM_TRY_VOID(statement.bind_all(account, since));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    classes.push_back(ClassRuling{.noise_class = mailtext::stored_noise_class(statement.text(0)),
                                  .ruled_not_owed = statement.int64(1),
                                  .total = statement.int64(2)});
  }
  return classes;
}

std::string_view class_word(const ClassRuling& row) {
  return row.noise_class ? mailtext::to_string(*row.noise_class) : std::string_view("unknown");
}

const JsonOut<LedgerTally>& json_out(const LedgerTally*) {
  static const auto shape = JsonOut<LedgerTally>("LedgerTally")
                                .field("accepted", &LedgerTally::accepted)
                                .field("dropped", &LedgerTally::dropped);
  return shape;
}

const JsonOut<JudgeTally>& json_out(const JudgeTally*) {
  static const auto shape = JsonOut<JudgeTally>("JudgeTally")
                                .field("model", &JudgeTally::model)
                                .field("accepted", &JudgeTally::accepted)
                                .field("judged", &JudgeTally::judged)
                                .field("dropped", &JudgeTally::dropped);
  return shape;
}

}  // namespace kelm::ledger
