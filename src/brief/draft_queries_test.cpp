/*
 * Checks the queries behind the prepared_drafts table by running them against a test store. Most
 * tests call the writers (save, failure, no reply, edit, dismissal, invalidation) and then compare
 * the whole row, read by plain SQL, with one expected string; others set the row up by SQL and
 * check what the readers make of it. What a writer may change depends on the state, edit and
 * dismissal left by the calls before it, so the order of statements within a test is part of what
 * is being checked.
 */
#include "brief/draft_queries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::brief {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::TestStore;

class DraftStore : public TestStore {
 protected:
  // Only the id varies, so two obligations in one test share their chain and evidence message.
  ledger::Obligation obligation(std::string id = "o1") {
    ledger::Obligation o;
    o.id = std::move(id);
    o.chain_id = "chain|1";
    o.evidence_message_id = "m1";
    return o;
  }
  // state, attempts, revision, reason, body, subject, dismissed revision of one row.
  std::string row(std::string_view id = "o1") {
    // In SQLite `||` gives NULL as soon as one operand is NULL, so each nullable column is turned
    // into '-' first. A fresh save at r2 thus reads "prepared 0 r2 - Body Re: x -": no reason,
    // then body, subject and no dismissed revision.
    return scalar(fmt::format(
        "SELECT state || ' ' || attempts || ' ' || revision || ' ' || coalesce(reason, '-') || ' ' || "
        "coalesce(body, '-') || ' ' || coalesce(subject, '-') || ' ' || coalesce(dismissed_revision, '-') "
        "FROM prepared_drafts WHERE obligation_id = '{}'",
        id));
  }
  // The assertion covers the call, not a change to the row: saving over an edited draft also
  // succeeds and leaves the row alone. A failed ASSERT leaves only this helper, and the calling
  // test goes on, marked as failed.
  void save(std::string_view revision, std::string_view body = "Body") {
    ASSERT_TRUE(save_prepared_draft(store(), obligation(), "acc", revision, "ann@acme.com", "Re: x", body,
                                    std::string("Check it."), "llama"));
  }
  void fail_at(std::string_view revision) {
    ASSERT_TRUE(record_prepare_failure(store(), obligation(), "acc", revision, "the model could not be reached"));
  }
};

TEST_F(DraftStore, DraftsReadThroughTheirReaders) {
  // The mapper gives a constant because this case only asks whether there is a row, not what it
  // holds.
  const auto any_row = [](const store::Row&) -> Result<int> { return 1; };
  check({
      {"draft of an empty store",
       [&](StoreLock& l) { return presence_of(prepared_draft_for(l, "o1", any_row)); }, "none"},
  });
  save("r1");
  auto read = prepared_draft_for(store(), "o1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->state, DraftState::kPrepared);
  EXPECT_EQ((*read)->chain_id, "chain|1");
  EXPECT_EQ((*read)->review_note, "Check it.");
  // A first save stamps verification and creation with the same time.
  EXPECT_EQ((*read)->verified_at, (*read)->created_at);
  const auto json = write_json(**read);
  std::string keys;
  for (const auto& [key, value] : json.items()) keys += key + " ";
  // The keys are joined in iteration order, so a missing, added, renamed or moved key fails here.
  EXPECT_EQ(keys,
            "obligationId account chainId evidenceMessageId revision state toEmail subject body reviewNote "
            "reason editedAt dismissedRevision attempts model verifiedAt createdAt updatedAt ");
  EXPECT_TRUE(json["attempts"].is_number());
  // An unset reason is sent as an explicit null; the key itself stays, as the list above requires.
  EXPECT_TRUE(json["reason"].is_null());
}

TEST_F(DraftStore, StatesReadBackAsStoredAndReachThePageAsTheirWords) {
  save("r1");
  const struct {
    std::string_view stored;
    DraftState state;
    std::string_view sent;
  } cases[] = {
      {"prepared", DraftState::kPrepared, "prepared"},
      {"invalidated", DraftState::kInvalidated, "invalidated"},
      {"failed", DraftState::kFailed, "failed"},
      {"dismissed", DraftState::kDismissed, "dismissed"},
      {"declined", DraftState::kDeclined, "declined"},
      // No writer stores these; such a draft is neither shown nor sent.
      {"Prepared", DraftState::kInvalidated, "invalidated"},
      {"failed ", DraftState::kInvalidated, "invalidated"},
      {"", DraftState::kInvalidated, "invalidated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Writing the column directly allows texts that no writer would store. No WHERE is needed,
    // since the table holds the single row saved above.
    exec(fmt::format("UPDATE prepared_drafts SET state = '{}'", c.stored));
    auto read = prepared_draft_for(store(), "o1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->state, c.state);
    EXPECT_EQ(write_json(**read).at("state"), c.sent);
  }
}

TEST_F(DraftStore, FailuresCountPerRevisionAndASaveClearsThem) {
  // The count belongs to a revision: two failures at r1 give 1 and 2, the first at r2 starts again
  // at 1, and the save sets it to 0 and clears the reason.
  fail_at("r1");
  EXPECT_EQ(row(), "failed 1 r1 the model could not be reached - - -");
  fail_at("r1");
  EXPECT_EQ(row(), "failed 2 r1 the model could not be reached - - -");
  fail_at("r2");
  EXPECT_EQ(row(), "failed 1 r2 the model could not be reached - - -");
  save("r2");
  EXPECT_EQ(row(), "prepared 0 r2 - Body Re: x -");
}

TEST_F(DraftStore, TheFoundersEditsAndDismissalsAreNeverOverwritten) {
  save("r1");
  // From here on the row counts as edited. The save, failure and no-reply that follow each report
  // success, yet the row must still show r1 and the founder's text.
  ASSERT_TRUE(edit_prepared_draft(store(), "o1", "Mine", "My text"));
  save("r2", "New");
  fail_at("r3");
  ASSERT_TRUE(record_no_reply(store(), obligation(), "acc", "r4", "nothing to say"));
  auto unedited = invalidate_unedited_draft(store(), "o1", "why");
  ASSERT_TRUE(unedited);
  // False says that no row was invalidated; it is a normal result and not an error.
  EXPECT_FALSE(*unedited);
  EXPECT_EQ(row(), "prepared 0 r1 - My text Mine -");
  // Only the plain invalidation reaches an edited draft, which keeps its text and stays listed.
  auto invalidated = invalidate_prepared_draft(store(), "o1", "moved");
  ASSERT_TRUE(invalidated && *invalidated);
  EXPECT_EQ(row(), "invalidated 0 r1 moved My text Mine -");
  auto listed = prepared_list_rows(store(), "acc");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // The second half uses a fresh row that is never edited, so what protects it below is the
  // dismissal alone.
  ASSERT_TRUE(save_prepared_draft(store(), obligation("o2"), "acc", "r1", "a@b.co", "S", "B", std::nullopt, "m"));
  ASSERT_TRUE(dismiss_prepared_draft(store(), "o2"));
  // Dismissing twice is accepted and leaves the same row.
  ASSERT_TRUE(dismiss_prepared_draft(store(), "o2"));
  ASSERT_TRUE(record_prepare_failure(store(), obligation("o2"), "acc", "r2", "failed"));
  ASSERT_TRUE(record_no_reply(store(), obligation("o2"), "acc", "r2", "no"));
  // The dismissal recorded r1, the revision it was made at. The failure and the no-reply at r2
  // changed neither the state nor the count.
  EXPECT_EQ(row("o2"), "dismissed 0 r1 - B S r1");
  auto edited = edit_prepared_draft(store(), "o2", "S", "B");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "that draft is no longer here to edit");
  // A new draft brings a dismissed, never-edited row back.
  ASSERT_TRUE(save_prepared_draft(store(), obligation("o2"), "acc", "r3", "a@b.co", "S", "B2", std::nullopt, "m"));
  EXPECT_EQ(row("o2"), "prepared 0 r3 - B2 S -");
  // Dismissing an id that has no row succeeds as well, so a caller can't use the result to learn
  // whether a draft existed.
  EXPECT_TRUE(dismiss_prepared_draft(store(), "none-such"));
}

TEST_F(DraftStore, ANoReplyKeepsTheAddressAndSubjectButNotTheText) {
  save("r1");
  ASSERT_TRUE(record_no_reply(store(), obligation(), "acc", "r2", "it is paid online"));
  // The writer puts its own sentence before the reason passed in. The body is gone while the
  // subject stays, and the next check shows the same for the review note and the address.
  EXPECT_EQ(row(), "declined 0 r2 Kelm read the thread and no reply is needed: it is paid online - Re: x -");
  EXPECT_EQ(scalar("SELECT to_email || ' ' || coalesce(review_note, '-') FROM prepared_drafts"), "ann@acme.com -");
  for (std::string_view state : {"failed", "declined", "dismissed"}) {
    SCOPED_TRACE(state);
    // The states are forced in by SQL so that the refusal to edit is tested for the state alone,
    // whatever writer led to it.
    exec(fmt::format("UPDATE prepared_drafts SET state = '{}'", state));
    auto edited = edit_prepared_draft(store(), "o1", "S", "B");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), "that draft is no longer here to edit");
  }
}

TEST_F(DraftStore, TheListHoldsTheFiveNewestOfTheMailboxThatTheFounderSees) {
  // Ten rows: o7 belongs to another account, o5 is failed, o6 is invalidated and never edited, and
  // the rest are prepared and edited. The day in updated_at is the row's number, except that o1,
  // o2 and o3 share day 1 to force a tie.
  for (int i = 0; i < 10; ++i) {
    exec(fmt::format("INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, "
                     "revision, state, edited_at, created_at, updated_at) VALUES ('o{0}', '{1}', 'c', 'm', 'r', "
                     "'{2}', {3}, 'x', '2026-03-0{4}')",
                     i, i == 7 ? "other" : "acc", i == 5 ? "failed" : i == 6 ? "invalidated" : "prepared",
                     i == 6 ? "NULL" : "'e'", i == 2 ? 1 : i == 3 ? 1 : i));
  }
  auto listed = prepared_list_rows(store(), "acc");
  ASSERT_TRUE(listed) << listed.error();
  std::string ids;
  for (const auto& d : *listed) ids += d.obligation_id + " ";
  // Newest first, o7, o6 and o5 drop out, which leaves o9, o8 and o4. The tie then gives o1 and o2
  // the last two places, and o3 and o0 fall outside the five.
  EXPECT_EQ(ids, "o9 o8 o4 o1 o2 ");
  auto swept = list_prepared_drafts(store());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->size(), 9u);  // prepared and failed, of every account
}

TEST_F(DraftStore, NoiseClassOfUnknownAndUnclassifiedMessagesIsNone) {
  exec("INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at, noise_class) "
       "VALUES ('a', 'acc', 't', 'x@y.z', 'r', 'f', NULL), ('b', 'acc', 't', 'x@y.z', 'r', 'f', 'transactional')");
  // A message without a class and an id without a message give the same answer, so callers can't
  // tell the two apart.
  EXPECT_EQ(store::fixture::show(message_noise_class(store(), "a")), "none");
  EXPECT_EQ(store::fixture::show(message_noise_class(store(), "zz")), "none");
  EXPECT_EQ(store::fixture::show(message_noise_class(store(), "b")), "transactional");
}

}  // namespace
}  // namespace kelm::brief
