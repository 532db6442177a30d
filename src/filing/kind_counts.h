#pragma once
// The filing kinds over an account's ledger: which obligations the founder's choices hide, and the
// counts of the filing-kinds view. Each reads the choices, the founder's addresses and the
// obligations in separate holds of the store lock and answers the store's error text unchanged.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "filing/classify.h"
#include "filing/filing_kinds.h"
#include "ledger/ledger_views.h"

namespace kelm::store {
class Store;
}

namespace kelm::filing {

// owner_address_set, normalised.
Result<std::vector<std::string>> founder_addresses(store::Store& store);

FilingKindInputView kind_inputs(const ledger::KindInputsRow& row);

// Whether an obligation's kind is one the founder chose to hide, for the ledger's page and counts
// to judge in their own walk of the account; an empty test while no kind is hidden.
Result<std::function<bool(const ledger::KindInputsRow&)>> hidden_test(store::Store& store);

// The obligations of the account whose kind's choice is hide; empty, without reading any
// obligation, while no kind is hidden.
Result<std::set<std::string>> hidden_obligations(store::Store& store, std::string_view account);

// Open obligations per kind: on no task counts as open, filed or linked by the assistant as added,
// filed by the founder nowhere; open ones of no kind on no task count as unplaced.
Result<FilingKindsView> obligation_kind_counts(store::Store& store, std::string_view account);

}  // namespace kelm::filing
