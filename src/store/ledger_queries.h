#pragma once
// The single-row reads of the ledger and filings, usage and telemetry facts, agents and task
// chains, memory, gaps and people, quests and reply drafts. Each runs inside the calling
// operation's hold of the store lock (the guard it passes) and answers its read error text
// unchanged unless its comment names a sentence of its own. The records built here (TaskFiling,
// ChainState, ChainContext and the small tuples) are the owning subsystems' records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/queries.h"
#include "store/rows.h"
#include "store/store.h"

namespace kelm::store {

// --- Ledger and filings -----------------------------------------------------------------------

// --- Usage and telemetry facts ----------------------------------------------------------------

// Input and output tokens of every flavour of the provider on the local day; 0 when none.
Result<std::int64_t> model_tokens_on_day(StoreLock& lock, std::string_view day,
                                         std::string_view provider);
Result<std::int64_t> unexported_fact_count(StoreLock& lock);
// Whether the local model server was called after instant. Best effort: every failure, a
// poisoned lock included, answers no. Takes the lock itself.
bool ollama_called_since(Store& store, std::string_view instant);

}  // namespace kelm::store
