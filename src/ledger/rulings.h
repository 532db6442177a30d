#pragma once
// The writers of the decision log. A person may always rule; the assistant's writers append only
// where no person has ruled, read in the transaction that appends (write_transaction.h), so a
// ruling of the founder is never overruled, whichever process made it meanwhile. Each writer
// appends one row stamped with the current instant and answers the lock's or SQLite's error text.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "ledger/obligations.h"

namespace kelm::store {
class Store;
class StoreLock;
}  // namespace kelm::store

namespace kelm::ledger {

// Appends one decision stamped `at` as it is given, its note scrubbed of codes and passwords;
// checks nothing else.
Result<void> append_decision(store::StoreLock& lock, std::string_view obligation_id,
                             ObligationVerdict verdict, DecisionSource source,
                             const std::optional<std::string>& note, bool housekeeping,
                             std::string_view at);

// The founder's ruling. Refuses an obligation that is gone (re-keyed or forgotten) with "that
// obligation is no longer in the ledger — refresh and rule again"; an empty note is kept as given.
Result<void> rule_obligation(store::Store& store, std::string_view obligation_id,
                             ObligationVerdict verdict, const std::optional<std::string>& note,
                             const Clock& clock = process_clock());

// The assistant's close when a later message settles the ask; note is that message's sentence.
// False, with nothing written, when the obligation is gone, no longer open or a person has ruled.
Result<bool> close_verified(store::Store& store, std::string_view obligation_id,
                            std::string_view note);

// The note of a retirement as a duplicate of kept_id.
std::string duplicate_note(std::string_view kept_id);
// Closes retired_id for bookkeeping in favour of kept_id. False, with nothing written, when it is
// gone, no longer open, filed as a task or ruled on by a person.
Result<bool> retire_duplicate(store::Store& store, std::string_view retired_id,
                              std::string_view kept_id);

// The assistant's verdict on an obligation (note as for append_decision, stamped `at`), appended
// when no person has ruled and its standing is another verdict; answers whether it was. In the
// caller's transaction, or one of its own.
Result<bool> rule_automatically(store::StoreLock& lock, std::string_view obligation_id,
                                ObligationVerdict verdict, const std::optional<std::string>& note,
                                std::string_view at);

}  // namespace kelm::ledger
