#pragma once
// The link between an obligation and the task it became on the founder's task list: the
// obligation's promoted task and one task_filings row per task recording who filed it and whether
// the filing was taken back. Filing rows are never deleted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "ledger/ledger_queries.h"

namespace kelm::store {
class Store;
}

namespace kelm::ledger {

// The founder's filing: the obligation points at the task whatever it pointed at before, and the
// task's filing row is written afresh (an earlier undo of the same task is forgotten). The two
// statements commit on their own; without the second the task reads as filed by a person anyway.
Result<void> promote_obligation(store::Store& store, std::string_view obligation_id,
                                std::string_view task_id, const Clock& clock = process_clock());

// The filing pass's filing; false (and nothing written) when the obligation already has a task
// or does not exist. One transaction, so two concurrent filings cannot both link it.
Result<bool> file_obligation(store::Store& store, std::string_view obligation_id,
                             std::string_view task_id, TaskFiler filed_by,
                             const std::optional<std::string>& filed_version,
                             const Clock& clock = process_clock());

// Takes a filing back: every obligation promoted to the task loses its task, and the task's row is
// marked undone once (a second undo keeps the first instant and reason).
Result<void> undo_filing(store::Store& store, std::string_view task_id, std::string_view reason,
                         const Clock& clock = process_clock());

struct AutomaticFiling {
  std::string task_id;
  std::string obligation_id;
  std::string filed_by;
  std::optional<std::string> filed_version;
  std::string action_text;
  std::string evidence_quote;
  bool person_ruled = false;
};

// The assistant's live filings (made or linked, not undone, still the obligation's task), oldest
// first.
Result<std::vector<AutomaticFiling>> automatic_filings(store::Store& store);

}  // namespace kelm::ledger
