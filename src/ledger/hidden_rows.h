#pragma once
// What the filing kinds look at of each obligation, as the hidden set judges it: the kinds'
// inputs read from the store and the judge of which obligations the founder's filing choices
// hide, shared by the page of a view and the counts (ledger_views.cpp, ledger_counts.cpp) with
// the readers of the kinds' inputs (hidden_rows.cpp). Internal to those files.

#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "index/accounts.h"
#include "ledger/ledger_views.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger::hidden_rows {

// What the filing kinds look at of each obligation and where it stands, in id order beside the
// standings: the obligation's own fields from the account's copy of them, so that only the
// evidence is sought. The filing row's filer is raw: none without a row, which kind_row_at reads
// as a person's filing when the obligation is on a task.
inline constexpr std::string_view kKindInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, m.from_email, m.subject, o.evidence_quote,
         m.noise_class, m.direction, o.promoted_task_id, f.filed_by
  FROM obligations o INDEXED BY obligations_kind_inputs
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY o.id
)sql";
// The same columns for one obligation, judged only once the page's order reaches it.
inline constexpr std::string_view kKindInputsByRowid = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, m.from_email, m.subject, o.evidence_quote,
         m.noise_class, m.direction, o.promoted_task_id, f.filed_by
  FROM obligations o
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.rowid = ?1
)sql";
enum KindColumn : int {
  kKindId,
  kKindBall,
  kKindOwedBy,
  kKindSender,
  kKindSubject,
  kKindQuote,
  kKindNoise,
  kKindDirection,
  kKindTask,
  kKindFiledBy
};

// The row of a statement with kKindInputs' columns, its texts viewing the row; `lowered` is the
// caller's buffer for the sender's address.
KindInputsRow kind_row_at(const store::Statement& statement, const std::set<std::string>& known,
                          std::string& lowered);

// Which obligations are hidden, for walks that judge them: by the caller's ids, or by judging
// what the filing kinds look at of the obligation.
class HiddenJudge {
 public:
  // The addresses the founder wrote to are read (in their own hold of the lock) only for a test.
  static Result<HiddenJudge> begin(store::Store& store, const HiddenObligations& hidden) {
    HiddenJudge judge(hidden);
    if (hidden.test()) {
      // The process's clock: the ledger's writers run under triage, verify and the answers, which
      // hand no clock down this far.
      KELM_TRY(judge.known_, recent_recipients(store, now_rfc3339()));
    }
    return judge;
  }
  bool judged() const { return static_cast<bool>(hidden_->test()); }
  // The caller's set; judged() false.
  bool in_set(std::string_view id) const {
    const auto* ids = hidden_->ids();
    return ids && !ids->empty() && ids->contains(std::string(id));
  }
  // A statement standing on a row with kKindInputs' columns; judged() true.
  bool judge_row(const store::Statement& statement) {
    return hidden_->test()(kind_row_at(statement, known_, lowered_));
  }

 private:
  explicit HiddenJudge(const HiddenObligations& hidden) : hidden_(&hidden) {}
  const HiddenObligations* hidden_;
  std::set<std::string> known_;
  std::string lowered_;
};

}  // namespace kelm::ledger::hidden_rows
