/*
 * Tallies obligations by one shared rule from two sources: rows already in memory, or a walk over
 * an account's rows in the store. Each obligation raises the total and ends in exactly one of
 * settled, on_task_list, hidden or suggested, the last being split by whose court the ball is in.
 * The store path chooses its query by how hiding is decided, reading the wider columns only for a
 * test and the narrow ones for a set of ids. Both paths work out decided once the rows are done.
 */
#include "ledger/ledger_views.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "index/accounts.h"
#include "ledger/hidden_rows.h"
#include "ledger/ledger_rows.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

// What the counts test of each obligation besides its standing.
constexpr std::string_view kCountInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id, f.filed_by
  FROM obligations o INDEXED BY obligations_by_account_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY o.id
)sql";

// is_hidden is asked only of open obligations on no task, the ones the hidden count can take.
template <class IsHidden>
void count_one(LedgerCounts& counts, const ledger_rows::Tested& row, IsHidden&& is_hidden) {
  // The early returns set the precedence: settled, then on a task, then hidden, then suggested. A
  // settled obligation on a task therefore counts as settled alone, though kelm_added has already
  // taken it if the assistant filed it. An open one on no task, not hidden and in the founder's
  // court, raises total, open, mine, suggested and suggested_mine.
  ++counts.total;
  if (row.kelm_filed) ++counts.kelm_added;
  if (row.settled) {
    ++counts.settled;
    return;
  }
  ++counts.open;
  if (row.ball_in_court == BallInCourt::kMe) ++counts.mine;
  if (row.on_task) {
    ++counts.on_task_list;
    return;
  }
  if (is_hidden()) {
    ++counts.hidden;
    return;
  }
  ++counts.suggested;
  if (row.ball_in_court == BallInCourt::kMe) {
    ++counts.suggested_mine;
  } else if (row.ball_in_court == BallInCourt::kThem) {
    ++counts.suggested_theirs;
  } else {
    ++counts.suggested_shared;
  }
}


}  // namespace

LedgerCounts count_obligations(const std::vector<Obligation>& rows,
                               const std::set<std::string>& hidden) {
  LedgerCounts counts;
  for (const auto& row : rows) {
    count_one(counts, ledger_rows::tested_of(row), [&] { return !hidden.empty() && hidden.contains(row.id); });
  }
  // No obligation is in both counts, so the sum takes none twice: 2 on tasks and 3 settled give 5.
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

Result<LedgerCounts> obligation_counts(store::Store& store, std::string_view account,
                                       const HiddenObligations& hidden) {
  LedgerCounts counts;
  // Comes before the guard below, because begin may take the store lock itself to read the
  // recipients.
  KELM_TRY(auto judge, hidden_rows::HiddenJudge::begin(store, hidden));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto walk, StandingWalk::begin(lock, StandingWalk::Reads::kVerdict));
  const bool judged = judge.judged();
  // The kinds' inputs are read beside the rest only when they are judged.
  KELM_TRY(auto statement, lock->prepare_cached(judged ? hidden_rows::kKindInputs : kCountInputs));
  // The two queries hold the task and its filer at different places, 8 and 9 against 2 and 3. The
  // id and the ball are columns 0 and 1 in both, which the loop relies on.
  const int task = judged ? hidden_rows::kKindTask : 2;
  const int filed_by = judged ? hidden_rows::kKindFiledBy : 3;
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool text_id = ledger_rows::text_at(statement, 0);
    const std::string_view id = statement.text_view(0);
    KELM_TRY(auto verdict, walk.next_verdict(id, text_id));
    const bool on_task = !statement.is_null(task);
    // The hiding lambda runs inside this call, while the statement still stands on the row that it
    // and id read from.
    count_one(counts,
              ledger_rows::Tested{.ball_in_court = stored_ball_in_court(statement.text_view(1)),
                     .on_task = on_task,
                     .kelm_filed = on_task && !statement.is_null(filed_by) &&
                                   ledger_rows::kelm_filer(statement.text_view(filed_by)),
                     .settled = ledger_rows::settled(verdict)},
              [&] { return judged ? judge.judge_row(statement) : judge.in_set(id); });
  }
  KELM_TRY_VOID(statement.reset());
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

}  // namespace kelm::ledger
