/*
 * Sorts obligations onto ledger pages and turns page names into views and back, case-sensitively.
 */
#include "triage/ledger_view.h"

namespace kelm::triage {

std::string_view to_string(LedgerView view) {
  switch (view) {
    case LedgerView::kMine: return "mine";
    case LedgerView::kTheirs: return "theirs";
    case LedgerView::kAll: return "all";
    case LedgerView::kDecided: return "decided";
  }
  return "all";
}

std::optional<LedgerView> ledger_view_from_name(std::string_view name) {
  for (auto view : {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    if (to_string(view) == name) return view;
  }
  return std::nullopt;
}

bool in_ledger_view(LedgerView view, const std::unordered_set<std::string>& hidden,
                    const ledger::Obligation& obligation) {
  const bool open = !obligation.promoted_task_id && ledger::is_open(obligation.standing);
  // Applies only while open, so hiding never removes a decided obligation: one that is hidden and
  // done still shows under kDecided.
  if (open && !hidden.empty() && hidden.count(obligation.id)) return false;
  switch (view) {
    // The comparison is exact, so an open obligation with another value, such as shared, shows
    // only under kAll.
    case LedgerView::kMine: return open && obligation.ball_in_court == "me";
    case LedgerView::kTheirs: return open && obligation.ball_in_court == "them";
    case LedgerView::kAll: return open;
    case LedgerView::kDecided: return !open;
  }
  return false;
}

}  // namespace kelm::triage
