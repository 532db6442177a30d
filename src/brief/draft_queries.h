#pragma once
// The reply drafts the prepare pass writes, one row per obligation, and the founder's edits and
// dismissals of them. The writers' guards decide every race in the founder's favour: an edited
// row ignores every pass write but invalidate_prepared_draft, and a dismissed row ignores the
// failure and no-reply writes. Each operation holds the store lock for its one statement and
// answers the database's error text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "ledger/obligation_record.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::brief {

// The column list of reply drafts; draft_from_row reads it in this order.
inline constexpr std::string_view kDraftColumns =
    "obligation_id, account, chain_id, evidence_message_id, revision, state, to_email, subject, "
    "body, "
    "review_note, reason, edited_at, dismissed_revision, attempts, model, verified_at, created_at, "
    "updated_at";
std::string prepared_draft_sql();
// None when no draft was prepared for the obligation.
template <class Reader>
auto prepared_draft_for(store::StoreLock& lock, std::string_view obligation_id, Reader&& reader) {
  return store::read_optional_row(lock, prepared_draft_sql(), {obligation_id},
                                  std::forward<Reader>(reader));
}

// Where a reply draft stands: ready to read, retired since (the conversation moved or the ask
// went), a model call that failed, put away by the founder, or no reply needed.
enum class DraftState : std::uint8_t { kPrepared, kInvalidated, kFailed, kDismissed, kDeclined };
// "prepared", "invalidated", "failed", "dismissed", "declined": the stored and sent words.
std::string_view to_string(DraftState state);
// The stored text, compared exactly; any other text (no writer stores one) reads as invalidated,
// a draft that is neither shown nor sent.
DraftState parse_draft_state(std::string_view text);

struct PreparedDraft {
  std::string obligation_id;
  std::string account;
  std::string chain_id;
  std::string evidence_message_id;
  std::string revision;
  DraftState state = DraftState::kInvalidated;
  std::optional<std::string> to_email;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<std::string> review_note;
  std::optional<std::string> reason;
  std::optional<std::string> edited_at;
  std::optional<std::string> dismissed_revision;
  std::int64_t attempts = 0;
  std::optional<std::string> model;
  std::optional<std::string> verified_at;
  std::string created_at;
  std::string updated_at;
};
const JsonOut<PreparedDraft>& json_out(const PreparedDraft*);
Result<PreparedDraft> draft_from_row(const store::Row& row);

inline constexpr std::string_view kNoLongerHereToEdit = "that draft is no longer here to edit";
inline constexpr std::size_t kListedDrafts = 5;

Result<std::optional<PreparedDraft>> prepared_draft_for(store::Store& store,
                                                        std::string_view obligation_id);
// Rows in prepared or failed, of every account, in no stated order.
Result<std::vector<PreparedDraft>> list_prepared_drafts(store::Store& store);
// What the founder sees: prepared rows and invalidated rows that carry their edit, newest update
// first (ties by obligation id), at most kListedDrafts.
Result<std::vector<PreparedDraft>> prepared_list_rows(store::Store& store, std::string_view account);

// A new draft; an edited row stays exactly as it was.
Result<void> save_prepared_draft(store::Store& store, const ledger::Obligation& obligation,
                                 std::string_view account, std::string_view revision,
                                 std::string_view to_email, std::string_view subject,
                                 std::string_view body, const std::optional<std::string>& review_note,
                                 std::string_view model);
// A failed attempt, counted per revision; edited and dismissed rows stay as they were.
Result<void> record_prepare_failure(store::Store& store, const ledger::Obligation& obligation,
                                    std::string_view account, std::string_view revision,
                                    std::string_view reason);
// The model read the thread and no reply is needed: "Kelm read the thread and no reply is
// needed: " and `why`. Edited and dismissed rows stay as they were.
Result<void> record_no_reply(store::Store& store, const ledger::Obligation& obligation,
                             std::string_view account, std::string_view revision,
                             std::string_view why);
// Whether a prepared or failed row became invalidated; its text stays.
Result<bool> invalidate_prepared_draft(store::Store& store, std::string_view obligation_id,
                                       std::string_view reason);
// The same, leaving edited rows alone.
Result<bool> invalidate_unedited_draft(store::Store& store, std::string_view obligation_id,
                                       std::string_view reason);
// Refuses with kNoLongerHereToEdit unless the row is prepared or invalidated.
Result<void> edit_prepared_draft(store::Store& store, std::string_view obligation_id,
                                 std::string_view subject, std::string_view body,
                                 const Clock& clock = process_clock());
// Remembers the revision it was dismissed at; an id without a row changes nothing.
Result<void> dismiss_prepared_draft(store::Store& store, std::string_view obligation_id,
                                    const Clock& clock = process_clock());
// The message's noise class; none for an unknown message or an unclassified one.
Result<std::optional<std::string>> message_noise_class(store::Store& store, std::string_view message_id);

}  // namespace kelm::brief
