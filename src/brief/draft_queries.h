#pragma once
// The single-row read of reply drafts. It runs inside the calling operation's hold of the store
// lock (the guard it passes) and answers its read error text unchanged.

#include <string>
#include <string_view>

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

}  // namespace kelm::brief
