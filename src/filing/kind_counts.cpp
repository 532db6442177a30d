#include "filing/kind_counts.h"

#include "index/owner_set.h"

namespace kelm::filing {

Result<std::vector<std::string>> founder_addresses(store::Store& store) {
  KELM_TRY(auto addresses, index::owner_address_set(store));
  return index::normalise_addresses(std::move(addresses));
}

FilingKindInputView kind_inputs(const ledger::KindInputsRow& row) {
  return FilingKindInputView{
      .ball_in_court = row.ball_in_court,
      .owed_by = row.owed_by,
      .sender = row.sender,
      .subject = row.subject,
      .quote = row.quote,
      .noise_class = row.noise_class,
      .direction = row.direction,
      .known = row.known,
  };
}

Result<std::function<bool(const ledger::KindInputsRow&)>> hidden_test(store::Store& store) {
  KELM_TRY(auto choices, load_filing_choices(store));
  bool any_hidden = false;
  for (auto kind : kFilingKinds) any_hidden = any_hidden || choice_for(choices, kind) == FilingChoice::kHide;
  std::function<bool(const ledger::KindInputsRow&)> test;
  if (!any_hidden) return test;
  KELM_TRY(auto owners, founder_addresses(store));
  test = [choices = std::move(choices),
          owners = std::move(owners)](const ledger::KindInputsRow& row) {
    auto kind = classify_filing_kind(kind_inputs(row), owners);
    return kind && choice_for(choices, *kind) == FilingChoice::kHide;
  };
  return test;
}

Result<std::set<std::string>> hidden_obligations(store::Store& store, std::string_view account) {
  KELM_TRY(auto test, hidden_test(store));
  std::set<std::string> hidden;
  if (!test) return hidden;
  // Each row is classified as it is read: only the hidden ids are kept.
  KELM_TRY_VOID(ledger::visit_kind_rows(store, account, [&](const ledger::KindInputsRow& row) {
    if (test(row)) hidden.emplace(row.id);
  }));
  return hidden;
}

Result<FilingKindsView> obligation_kind_counts(store::Store& store, std::string_view account) {
  KELM_TRY(auto choices, load_filing_choices(store));
  KELM_TRY(auto owners, founder_addresses(store));
  KELM_TRY(auto inputs, ledger::obligation_kind_inputs(store, account));
  std::map<FilingKind, std::uint64_t> open;
  std::map<FilingKind, std::uint64_t> added;
  FilingKindsView view;
  for (const auto& row : inputs.rows) {
    if (!row.open) continue;
    auto kind = classify_filing_kind(kind_inputs(row), owners);
    if (!kind) {
      if (!row.on_task) ++view.unplaced;
      continue;
    }
    if (!row.on_task) {
      ++open[*kind];
    } else if (row.filed_by == "kelm" || row.filed_by == "kelm_link") {
      ++added[*kind];
    }
  }
  for (auto kind : kFilingKinds) view.kinds.push_back(filing_kind_row(kind, choices, open, added));
  return view;
}

}  // namespace kelm::filing
