#pragma once
// Which obligations belong on a page of the ledger: open ones by whose move they are, and the
// decided ones (filed as tasks, done or not owed) on their own page. Hidden filing kinds keep
// open obligations off every page. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ledger/obligation_record.h"

namespace kelm::triage {

enum class LedgerView : std::uint8_t { kMine, kTheirs, kAll, kDecided };
std::string_view to_string(LedgerView view);  // "mine", "theirs", "all", "decided"
std::optional<LedgerView> ledger_view_from_name(std::string_view name);

// Open: not filed as a task, and no standing or an open one. `hidden` holds obligation ids.
bool in_ledger_view(LedgerView view, const std::unordered_set<std::string>& hidden,
                    const ledger::Obligation& obligation);

}  // namespace kelm::triage
