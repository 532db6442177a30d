/*
 * Checks in_ledger_view with a table in which a row states the answer for all four views, then
 * looks up one good and one bad view name.
 */
#include "triage/ledger_view.h"

#include <gtest/gtest.h>

namespace kelm::triage {
namespace {

// Without a verdict the standing stays unset, which counts as open just as kOpen does; with a task
// id the obligation counts as decided even if its verdict is kOpen.
ledger::Obligation obligation(std::string id, std::string ball,
                              std::optional<ledger::ObligationVerdict> verdict = std::nullopt,
                              std::optional<std::string> task = std::nullopt) {
  ledger::Obligation o;
  o.id = std::move(id);
  o.ball_in_court = std::move(ball);
  o.promoted_task_id = std::move(task);
  if (verdict) {
    ledger::Standing standing;
    standing.verdict = *verdict;
    o.standing = standing;
  }
  return o;
}

TEST(LedgerView, EachObligationOnItsPages) {
  using V = ledger::ObligationVerdict;
  struct Case {
    std::string_view name;
    ledger::Obligation o;
    std::unordered_set<std::string> hidden;
    bool mine, theirs, all, decided;
  };
  // Ball values other than exactly me or them, such as Me or one with a trailing blank, reach only
  // the page of all open obligations. The obligations share the id a, so a hidden set holding a
  // hides them: the open one then shows nowhere, the done one still shows as decided.
  const Case cases[] = {
      {"open, mine", obligation("a", "me"), {}, true, false, true, false},
      {"open standing, theirs", obligation("a", "them", V::kOpen), {}, false, true, true, false},
      {"shared", obligation("a", "shared"), {}, false, false, true, false},
      {"capital Me", obligation("a", "Me"), {}, false, false, true, false},
      {"trailing blank", obligation("a", "me "), {}, false, false, true, false},
      {"done", obligation("a", "me", V::kDone), {}, false, false, false, true},
      {"not owed", obligation("a", "them", V::kNotOwed), {}, false, false, false, true},
      {"filed, still open", obligation("a", "me", V::kOpen, "t1"), {}, false, false, false, true},
      {"filed, no decision", obligation("a", "me", std::nullopt, "t1"), {}, false, false, false, true},
      {"hidden and open", obligation("a", "me"), {"a"}, false, false, false, false},
      {"hidden and decided", obligation("a", "me", V::kDone), {"a"}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_ledger_view(LedgerView::kMine, c.hidden, c.o), c.mine);
    EXPECT_EQ(in_ledger_view(LedgerView::kTheirs, c.hidden, c.o), c.theirs);
    EXPECT_EQ(in_ledger_view(LedgerView::kAll, c.hidden, c.o), c.all);
    EXPECT_EQ(in_ledger_view(LedgerView::kDecided, c.hidden, c.o), c.decided);
  }
  EXPECT_EQ(ledger_view_from_name("decided"), LedgerView::kDecided);
  // Names match by case, so Mine is not a view.
  EXPECT_EQ(ledger_view_from_name("Mine"), std::nullopt);
}

}  // namespace
}  // namespace kelm::triage
