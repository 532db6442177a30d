/*
 * Stores and reads the prepared reply drafts, one row per obligation, and looks up a message's
 * noise class. Writers pass their values to write and list readers go through read_drafts; both
 * take the store lock, bind the parameters in order and run one statement. The rules about edited
 * and dismissed rows sit in the WHERE clauses, so the test and the change happen in the same
 * statement. A blocked write therefore shows up as zero changed rows, not as a database error.
 * Invalidating and editing report that count to their callers; the other writers ignore it.
 */
#include "brief/draft_queries.h"

#include "core/time.h"

namespace kelm::brief {

// Selecting through kDraftColumns keeps the column order that draft_from_row reads by position.
std::string prepared_draft_sql() {
  return "SELECT " + std::string(kDraftColumns) + " FROM prepared_drafts WHERE obligation_id = ?1";
}

// These words must stay equal to the state literals in the SQL below, which are written out by
// hand.
std::string_view to_string(DraftState state) {
  switch (state) {
    case DraftState::kPrepared:
      return "prepared";
    case DraftState::kInvalidated:
      return "invalidated";
    case DraftState::kFailed:
      return "failed";
    case DraftState::kDismissed:
      return "dismissed";
    case DraftState::kDeclined:
      return "declined";
  }
  // Reached only by a value outside the enumerators; it gives the same fallback as
  // parse_draft_state.
  return "invalidated";
}

DraftState parse_draft_state(std::string_view text) {
  if (text == "prepared") return DraftState::kPrepared;
  if (text == "failed") return DraftState::kFailed;
  if (text == "dismissed") return DraftState::kDismissed;
  if (text == "declined") return DraftState::kDeclined;
  // The stored word "invalidated" has no test of its own and lands here with unknown text.
  return DraftState::kInvalidated;
}

// The pointer only selects the overload and is never read. The shape is built on the first call
// and lives as long as the program, so the returned reference stays valid.
const JsonOut<PreparedDraft>& json_out(const PreparedDraft*) {
  static const auto shape = JsonOut<PreparedDraft>("PreparedDraft")
                                .field("obligationId", &PreparedDraft::obligation_id)
                                .field("account", &PreparedDraft::account)
                                .field("chainId", &PreparedDraft::chain_id)
                                .field("evidenceMessageId", &PreparedDraft::evidence_message_id)
                                .field("revision", &PreparedDraft::revision)
                                .field("state", &PreparedDraft::state)
                                .field("toEmail", &PreparedDraft::to_email)
                                .field("subject", &PreparedDraft::subject)
                                .field("body", &PreparedDraft::body)
                                .field("reviewNote", &PreparedDraft::review_note)
                                .field("reason", &PreparedDraft::reason)
                                .field("editedAt", &PreparedDraft::edited_at)
                                .field("dismissedRevision", &PreparedDraft::dismissed_revision)
                                .field("attempts", &PreparedDraft::attempts)
                                .field("model", &PreparedDraft::model)
                                .field("verifiedAt", &PreparedDraft::verified_at)
                                .field("createdAt", &PreparedDraft::created_at)
                                .field("updatedAt", &PreparedDraft::updated_at);
  return shape;
}

// The numbers 0 to 17 are positions in kDraftColumns, so a column added or moved there must be
// renumbered here. The optional fields include those a failed attempt has no value for, such as
// the recipient, subject and body.
Result<PreparedDraft> draft_from_row(const store::Row& row) {
  PreparedDraft d;
  KELM_TRY(d.obligation_id, row.text(0));
  KELM_TRY(d.account, row.text(1));
  KELM_TRY(d.chain_id, row.text(2));
  KELM_TRY(d.evidence_message_id, row.text(3));
  KELM_TRY(d.revision, row.text(4));
  KELM_TRY(auto state, row.text(5));
  d.state = parse_draft_state(state);
  KELM_TRY(d.to_email, row.optional_text(6));
  KELM_TRY(d.subject, row.optional_text(7));
  KELM_TRY(d.body, row.optional_text(8));
  KELM_TRY(d.review_note, row.optional_text(9));
  KELM_TRY(d.reason, row.optional_text(10));
  KELM_TRY(d.edited_at, row.optional_text(11));
  KELM_TRY(d.dismissed_revision, row.optional_text(12));
  KELM_TRY(d.attempts, row.integer(13));
  KELM_TRY(d.model, row.optional_text(14));
  KELM_TRY(d.verified_at, row.optional_text(15));
  KELM_TRY(d.created_at, row.text(16));
  KELM_TRY(d.updated_at, row.text(17));
  return d;
}

namespace {

const std::string& list_sql() {
  static const std::string sql = "SELECT " + std::string(kDraftColumns) +
                                 " FROM prepared_drafts WHERE state IN ('prepared', 'failed')";
  return sql;
}

// The outer parentheses keep the account test on both branches; without them, edited rows of other
// accounts would be listed. An invalidated row appears only if it carries an edit, so the
// founder's own words stay visible after the draft is retired.
const std::string& listed_sql() {
  static const std::string sql =
      "SELECT " + std::string(kDraftColumns) +
      " FROM prepared_drafts WHERE account = ?1 AND (state = 'prepared' OR (state = 'invalidated' "
      "AND edited_at IS NOT NULL)) ORDER BY updated_at DESC, obligation_id ASC LIMIT ?2";
  return sql;
}

const std::string& draft_for_sql() {
  static const std::string sql = prepared_draft_sql();
  return sql;
}

// Inserts a draft or replaces the one there, and clears the failure count, the reason and the
// dismissal. The time ?11 fills three columns on insert, but a replacement leaves created_at
// alone. The guard looks only at edited_at, so a dismissed row that was never edited becomes
// prepared again.
constexpr std::string_view kSaveDraft = R"sql(
  INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, revision,
                               state, to_email, subject, body, review_note, reason, edited_at,
                               dismissed_revision, attempts, model, verified_at, created_at,
                               updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, 'prepared', ?6, ?7, ?8, ?9, NULL, NULL, NULL, 0, ?10, ?11, ?11, ?11)
  ON CONFLICT(obligation_id) DO UPDATE SET
    account = excluded.account, chain_id = excluded.chain_id,
    evidence_message_id = excluded.evidence_message_id, revision = excluded.revision,
    state = 'prepared', to_email = excluded.to_email, subject = excluded.subject,
    body = excluded.body, review_note = excluded.review_note, reason = NULL,
    dismissed_revision = NULL, attempts = 0, model = excluded.model,
    verified_at = excluded.verified_at, updated_at = excluded.updated_at
  WHERE prepared_drafts.edited_at IS NULL
)sql";

// The CASE compares the revision already stored with the new one, since the right-hand sides of an
// UPDATE see the old row. A row at 2 attempts goes to 3 when the same revision fails again, and
// back to 1 when a different revision fails. The columns not named in the update, such as subject
// and body, keep their earlier values.
constexpr std::string_view kRecordFailure = R"sql(
  INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, revision,
                               state, reason, attempts, created_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, 'failed', ?6, 1, ?7, ?7)
  ON CONFLICT(obligation_id) DO UPDATE SET
    state = 'failed', reason = excluded.reason,
    attempts = CASE WHEN prepared_drafts.revision = excluded.revision
                    THEN prepared_drafts.attempts + 1 ELSE 1 END,
    revision = excluded.revision, updated_at = excluded.updated_at
  WHERE prepared_drafts.edited_at IS NULL AND prepared_drafts.state <> 'dismissed'
)sql";

// Clears the body and review note, so an earlier draft's text does not survive the decision that
// no reply is needed. Attempts start at 0 and are not raised on conflict, because this outcome is
// not a failure.
constexpr std::string_view kRecordNoReply = R"sql(
  INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, revision,
                               state, reason, attempts, created_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, 'declined', ?6, 0, ?7, ?7)
  ON CONFLICT(obligation_id) DO UPDATE SET
    state = 'declined', reason = excluded.reason, revision = excluded.revision,
    body = NULL, review_note = NULL, updated_at = excluded.updated_at
  WHERE prepared_drafts.edited_at IS NULL AND prepared_drafts.state <> 'dismissed'
)sql";

// Edited rows are retired as well and keep their edited_at, which is what keeps them in the
// founder's list. Dismissed and declined rows are outside the state test, and a row already
// invalidated does not change again, so its first reason stands.
constexpr std::string_view kInvalidate = R"sql(
  UPDATE prepared_drafts SET state = 'invalidated', reason = ?2, updated_at = ?3
  WHERE obligation_id = ?1 AND state IN ('prepared', 'failed')
)sql";

constexpr std::string_view kInvalidateUnedited = R"sql(
  UPDATE prepared_drafts SET state = 'invalidated', reason = ?2, updated_at = ?3
  WHERE obligation_id = ?1 AND state IN ('prepared', 'failed') AND edited_at IS NULL
)sql";

// Leaves the state as it is: an edited invalidated row stays invalidated, but now qualifies for
// listed_sql. Setting edited_at is also what turns away later saves, failures and no-reply
// records, and no statement here sets it back to NULL.
constexpr std::string_view kEdit = R"sql(
  UPDATE prepared_drafts SET subject = ?2, body = ?3, edited_at = ?4, updated_at = ?4
  WHERE obligation_id = ?1 AND state IN ('prepared', 'invalidated')
)sql";

// Takes a row in any state. The right-hand revision is the row's own column, so the caller need
// not know which revision was on screen.
constexpr std::string_view kDismiss = R"sql(
  UPDATE prepared_drafts SET state = 'dismissed', dismissed_revision = revision, updated_at = ?2
  WHERE obligation_id = ?1
)sql";

constexpr std::string_view kNoiseClass = "SELECT noise_class FROM messages WHERE id = ?1";

// One write; answers how many rows it changed.
Result<std::int64_t> write(store::Store& store, std::string_view sql, store::Params params) {
  // The lock is held until the function returns, so the count read at the end belongs to this
  // statement and not to another thread's write.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  int index = 0;
  // SQL parameters count from 1, hence the increment before use; the first value in the list
  // becomes ?1, so callers must list values in the statement's numbering.
  for (const auto& param : params) KELM_TRY_VOID(param.bind_to(statement, ++index));
  KELM_TRY_VOID(statement.run());
  return lock->changes();
}

Result<std::vector<PreparedDraft>> read_drafts(store::Store& store, std::string_view sql,
                                               store::Params params) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(sql));
  int index = 0;
  for (const auto& param : params) KELM_TRY_VOID(param.bind_to(statement, ++index));
  // Rows are collected before the lock is released, so callers get plain values with no tie to the
  // statement.
  return store::collect_rows(statement, draft_from_row);
}

}  // namespace

Result<std::optional<PreparedDraft>> prepared_draft_for(store::Store& store,
                                                        std::string_view obligation_id) {
  // The upserts treat obligation_id as the conflict key, so there is at most one row to take from
  // the front.
  KELM_TRY(auto rows, read_drafts(store, draft_for_sql(), {obligation_id}));
  if (rows.empty()) return std::optional<PreparedDraft>();
  return std::optional<PreparedDraft>(std::move(rows.front()));
}

Result<std::vector<PreparedDraft>> list_prepared_drafts(store::Store& store) {
  return read_drafts(store, list_sql(), {});
}

Result<std::vector<PreparedDraft>> prepared_list_rows(store::Store& store, std::string_view account) {
  // The limit is bound as ?2 in the signed 64-bit form, so the cap of 5 is applied by the
  // database.
  return read_drafts(store, listed_sql(), {account, static_cast<std::int64_t>(kListedDrafts)});
}

Result<void> save_prepared_draft(store::Store& store, const ledger::Obligation& obligation,
                                 std::string_view account, std::string_view revision,
                                 std::string_view to_email, std::string_view subject,
                                 std::string_view body, const std::optional<std::string>& review_note,
                                 std::string_view model) {
  // The process's clock: the prepare pass writes these rows deep inside its run, below the clock it
  // was handed.
  const std::string at = now_rfc3339();
  // The eleven values follow ?1 to ?11 in kSaveDraft; the state and the cleared columns are
  // literals in the SQL.
  KELM_TRY(const auto changed,
           write(store, kSaveDraft,
                 {obligation.id, account, obligation.chain_id, obligation.evidence_message_id,
                  revision, to_email, subject, body, review_note, model, at}));
  // Zero changes means an edited row was kept, which counts as success.
  static_cast<void>(changed);
  return ok();
}

Result<void> record_prepare_failure(store::Store& store, const ledger::Obligation& obligation,
                                    std::string_view account, std::string_view revision,
                                    std::string_view reason) {
  const std::string at = now_rfc3339();
  // The account, chain and evidence ids matter only when the row is new; on conflict the update
  // does not touch them.
  KELM_TRY(const auto changed,
           write(store, kRecordFailure,
                 {obligation.id, account, obligation.chain_id, obligation.evidence_message_id,
                  revision, reason, at}));
  static_cast<void>(changed);
  return ok();
}

Result<void> record_no_reply(store::Store& store, const ledger::Obligation& obligation,
                             std::string_view account, std::string_view revision,
                             std::string_view why) {
  const std::string at = now_rfc3339();
  const std::string reason = "Kelm read the thread and no reply is needed: " + std::string(why);
  KELM_TRY(const auto changed,
           write(store, kRecordNoReply,
                 {obligation.id, account, obligation.chain_id, obligation.evidence_message_id,
                  revision, reason, at}));
  static_cast<void>(changed);
  return ok();
}

Result<bool> invalidate_prepared_draft(store::Store& store, std::string_view obligation_id,
                                       std::string_view reason) {
  const std::string at = now_rfc3339();
  KELM_TRY(const auto changed, write(store, kInvalidate, {obligation_id, reason, at}));
  // The result is false for an unknown id, for a row in another state and for one already
  // invalidated.
  return changed > 0;
}

Result<bool> invalidate_unedited_draft(store::Store& store, std::string_view obligation_id,
                                       std::string_view reason) {
  const std::string at = now_rfc3339();
  KELM_TRY(const auto changed, write(store, kInvalidateUnedited, {obligation_id, reason, at}));
  // Here false can also mean that the founder has edited the row.
  return changed > 0;
}

Result<void> edit_prepared_draft(store::Store& store, std::string_view obligation_id,
                                 std::string_view subject, std::string_view body,
                                 const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  KELM_TRY(const auto changed, write(store, kEdit, {obligation_id, subject, body, at}));
  // An unknown id and a row that is failed, dismissed or declined get the same refusal, as the row
  // count cannot tell them apart.
  if (changed == 0) return fail(std::string(kNoLongerHereToEdit));
  return ok();
}

Result<void> dismiss_prepared_draft(store::Store& store, std::string_view obligation_id,
                                    const Clock& clock) {
  // Uses the clock it was given, unlike the prepare pass's writers above.
  const std::string at = clock.now_rfc3339();
  KELM_TRY(const auto changed, write(store, kDismiss, {obligation_id, at}));
  static_cast<void>(changed);
  return ok();
}

Result<std::optional<std::string>> message_noise_class(store::Store& store,
                                                       std::string_view message_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  // The answer has two layers: the outer is empty when there is no such message, the inner when
  // its class is NULL.
  KELM_TRY(auto found, store::read_optional_row(lock, kNoiseClass, {message_id},
                                                store::optional_text_column()));
  // Folds both layers into one, so the caller sees none in either case.
  if (!found) return std::optional<std::string>();
  return *found;
}

}  // namespace kelm::brief
