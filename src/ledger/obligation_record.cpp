/*
 * Turns one row of the by-id query into an Obligation and completes it with the standing folded
 * from that obligation's decision log. The row mapping takes the current instant as an argument
 * and leaves the standing empty. The read then takes the store's lock once and fetches row and log
 * under it, so no ruling can land between the two. The first column or query that fails ends the
 * read with its error.
 */
#include "ledger/obligation_record.h"

#include <cmath>

#include "core/time.h"
#include "ledger/ledger_queries.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

Result<Obligation> obligation_from_row(const store::Row& row, std::string_view now) {
  Obligation o;
  KELM_TRY(o.id, row.text(0));
  KELM_TRY(o.chain_id, row.text(1));
  KELM_TRY(o.chain_title, row.optional_text(2));
  KELM_TRY(o.action_text, row.text(3));
  KELM_TRY(o.evidence_quote, row.text(4));
  KELM_TRY(o.evidence_message_id, row.text(5));
  KELM_TRY(o.owed_by, row.text(6));
  KELM_TRY(auto ball, row.text(7));
  o.ball_in_court = stored_ball_in_court(ball);
  KELM_TRY(o.due_raw, row.optional_text(8));
  KELM_TRY(auto confidence, row.optional_real(9));
  // A NaN or infinite confidence is left out as none, and the rest of the row still reads.
  if (confidence && std::isfinite(*confidence)) o.confidence = confidence;
  KELM_TRY(o.first_seen_at, row.text(10));
  KELM_TRY(o.last_seen_at, row.text(11));
  KELM_TRY(o.promoted_task_id, row.optional_text(12));
  KELM_TRY(o.promoted_at, row.optional_text(13));
  KELM_TRY(o.due_at, row.optional_text(14));
  KELM_TRY(auto addressed, row.text(15));
  o.addressed = stored_addressed(addressed);
  KELM_TRY(o.evidence_subject, row.optional_text(16));
  KELM_TRY(auto due_source, row.text(17));
  // parse_due_source has no case for "none", so that word and an unknown one both end as kNone.
  o.due_at_source = parse_due_source(due_source).value_or(DueSource::kNone);
  KELM_TRY(o.promoted_by, row.optional_text(18));
  o.due_trust = due_trust(o.due_at, now);
  return o;
}

Result<std::optional<Obligation>> read_obligation(store::Store& store, std::string_view id) {
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  const std::string now = now_rfc3339();
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto found, obligation_by_id(lock, id, [&](const store::Row& row) {
             return obligation_from_row(row, now);
           }));
  if (!found) return std::nullopt;
  KELM_TRY(auto log, decision_log(lock, id));
  found->standing = Standing::of(log);
  return found;
}

}  // namespace kelm::ledger
