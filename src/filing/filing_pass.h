#pragma once
// The filing step of the triage job: after triage has read new mail into obligations, takes back
// the assistant's own filings whose ask turned conditional, then files at most a few owed asks
// (3 a run, 10 a day) as new tasks or as links to matching tasks already on the founder's list.
// No store lock is held across a call to the account service.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/time.h"
#include "filing/decisions.h"
#include "filing/task_list.h"
#include "store/passes.h"

namespace kelm::store {
class Store;
}

namespace kelm::filing {

inline constexpr std::uint32_t kTasksPerRun = 3;
inline constexpr std::uint32_t kTasksPerDay = 10;
inline constexpr std::uint32_t kTakeBacksPerRun = 3;
inline constexpr std::string_view kConditionalUndo = "kelm:conditional";

// The open asks of the account on no task whose evidence arrived at or after `since`; the
// recipients known to the founder are reckoned back from the clock's instant.
Result<std::vector<FilingCandidate>> filing_candidates(store::Store& store,
                                                       std::string_view account,
                                                       std::string_view since,
                                                       const Clock& clock = process_clock());

// The founder's address ruling applied once, the founder's addresses, and whose move every
// obligation is against them. A failure here is the run's outcome.
using SeedOwnerAliases = std::function<Result<bool>(store::Store&)>;
std::variant<std::vector<std::string>, store::PassOutcome> settle_owner_addresses(
    store::Store& store, const SeedOwnerAliases& seed);

// Everything after triage: in local-only mode, without an account, or after a triage that did not
// go well, the triage outcome unchanged; otherwise the review and the filing, the triage
// sentence followed by what they did.
boost::asio::awaitable<store::PassOutcome> file_after_triage(store::Store& store, TaskList& tasks,
                                                             std::vector<std::string> owners,
                                                             store::PassOutcome triage,
                                                             const Clock& clock = process_clock());

std::string took_back_summary(std::uint64_t added, std::uint64_t matched, std::uint64_t took_back);

enum class UndoReport : std::uint8_t { kRemoved, kAlreadyClosed, kUnlinked };
std::string_view to_string(UndoReport report);

// The intended id of a task about to be created for an obligation, kept until its filing is
// recorded, so that a run after a failed recording finds the task instead of adding another.
std::string intended_task_key(std::string_view obligation_id);

}  // namespace kelm::filing
