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

// --- Quests and reply drafts ------------------------------------------------------------------

// The column list the quest reads share; the quests subsystem's quest_row reads it in this order.
inline constexpr std::string_view kQuestColumns =
    "id, account, title, goal, done_when, folder, status, reason, baton, runs, failures, spent_ms, "
    "budget_ms, "
    "max_runs, next_at, leased_until, created_at, updated_at, finished_at";
std::string quest_by_id_sql();
// None when the quest does not exist (also the two reads of record_quest_run).
template <class Reader>
auto quest_by_id(StoreLock& lock, std::string_view id, Reader&& reader) {
  return read_optional_row(lock, quest_by_id_sql(), {id}, std::forward<Reader>(reader));
}
// The quest's status; a missing quest is "no quest `id`".
Result<std::string> current_quest_status(StoreLock& lock, std::string_view id);

// The column list of reply drafts; the drafts subsystem's draft_from_row reads it in this order.
inline constexpr std::string_view kDraftColumns =
    "obligation_id, account, chain_id, evidence_message_id, revision, state, to_email, subject, "
    "body, "
    "review_note, reason, edited_at, dismissed_revision, attempts, model, verified_at, created_at, "
    "updated_at";
std::string prepared_draft_sql();
// None when no draft was prepared for the obligation.
template <class Reader>
auto prepared_draft_for(StoreLock& lock, std::string_view obligation_id, Reader&& reader) {
  return read_optional_row(lock, prepared_draft_sql(), {obligation_id},
                           std::forward<Reader>(reader));
}

}  // namespace kelm::store
