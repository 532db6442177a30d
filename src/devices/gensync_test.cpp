// The gensync pass against the account service stand-in: summaries pushed 500 a run in batches of
// 100 with the cursor after the last handled batch, a refused batch counted and passed, a failed
// one ending the run where it stood, obligations of the namespace after their own cursor, and
// pulled items stored unless this computer pushed them.

#include "devices/gensync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json_writer.h"
#include "devices/devices_fixture.h"
#include "devices/sync_status.h"

namespace kelm::devices {
namespace {

using nlohmann::json;

// Fixture for tests of the whole pass: the helpers seed the store, run the pass to its end, and
// read back what it left in the settings and what served_ recorded of the requests.
class Gensync : public testing::DevicesTest {
 protected:
  // `count` summarised chains of account "acct", the n-th summarised at second n.
  void seed_summaries(int count, int from = 1) {
    // The instant and the zero-padded id are both built from i, so the push order (instant, then
    // id) is the order of i, and summary_cursor(n) can work out the cursor after n chains. For i =
    // 501 the instant is 00:08:21. A second call with a higher `from` adds chains that sort after
    // the earlier ones.
    exec(fmt::format(R"sql(
      WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {})
      INSERT INTO chains (id, account, key, message_count, summary, summary_through_at,
                          summary_model, summary_updated_at, summarised_count)
      SELECT printf('acct|topic:%05d', i), 'acct', printf('topic:%05d', i), 4, 'Summary ' || i,
             '2026-01-01T00:00:00.000Z', 'reader-1',
             printf('2026-01-02T%02d:%02d:%02d.000Z', i / 3600, (i / 60) % 60, i % 60), 3
      FROM n)sql",
                     from, from + count - 1));
  }

  store::PassOutcome pass() { return run(run_gensync(index_, auth_)); }

  // Reads back the record the latest pass saved. If the setting cannot be read, the expectation
  // fails with its raw text, and the empty SyncRun lets the remaining checks go on instead of
  // dereferencing nothing.
  SyncRun last_run() {
    auto run = read_sync_run(setting(store::kGensyncLast));
    EXPECT_TRUE(run) << setting(store::kGensyncLast);
    return run.value_or(SyncRun{});
  }

  // Holds the pushes of all passes in the test so far, in the order sent, so the batches of a
  // later run follow those of the earlier ones.
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> sizes;
    for (const auto& batch : served_.push_batches()) sizes.push_back(batch.items);
    return sizes;
  }
};

// The stored form of the cursor: instant, a bar, then the chain's plain id, not the hash that is
// sent. The id has a bar of its own, so 501 gives "2026-01-02T00:08:21.000Z|acct|topic:00501",
// where the first bar ends the instant. The arithmetic must stay the same as in seed_summaries.
std::string summary_cursor(int n) {
  return fmt::format("2026-01-02T{:02}:{:02}:{:02}.000Z|acct|topic:{:05}", n / 3600, (n / 60) % 60, n % 60, n);
}

// 501 is one more than kMostPerRun: the first run stops at 500, which fill five batches of
// kBatchItems, and reports that more is waiting. The second run finds a single chain after the
// cursor.
TEST_F(Gensync, FiveHundredAndOneSummariesGoAsFiveBatchesAndTheLastOneOnTheNextRun) {
  sign_in();
  seed_summaries(501);

  const auto first = pass();
  EXPECT_EQ(first.says, "500 sent, 0 received");
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 100, 100, 100}));
  for (const auto& batch : served_.push_batches()) {
    EXPECT_LE(batch.bytes, kBatchBytes);
    EXPECT_EQ(batch.device_id, setting(store::kDevicesDeviceId));
  }
  EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(500));
  const SyncRun run = last_run();
  EXPECT_EQ(run.pushed, 500u);
  EXPECT_EQ(run.pulled, 0u);  // the service hands this computer's own items back: never stored
  EXPECT_TRUE(run.more);
  EXPECT_EQ(run.device_name, "founder-desk");
  EXPECT_FALSE(run.trouble);
  EXPECT_EQ(first_value("SELECT COUNT(*) FROM sync_items"), "0");

  const auto second = pass();
  EXPECT_EQ(second.says, "1 sent, 0 received");
  EXPECT_FALSE(second.more);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 100, 100, 100, 1}));
  const auto stored = served_.stored_items();
  ASSERT_EQ(stored.size(), 501u);
  // The chain id contains "|", which sync_id does not let through, so the item is stored under the
  // hash while the cursor below keeps the plain id.
  EXPECT_EQ(stored.back()["id"], "h." + sha256_hex("acct|topic:00501"));
  EXPECT_EQ(stored.back()["data"]["summary"], "Summary 501");
  EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(501));

  // Nothing new: no push at all, one pull page.
  const std::size_t pulls = requests_to("/v1/sync/pull");
  EXPECT_EQ(pass().says, "0 sent, 0 received");
  // Six is the count the first two runs left, five and one: a run with nothing to send posts no
  // empty batch.
  EXPECT_EQ(served_.push_batches().size(), 6u);
  EXPECT_EQ(requests_to("/v1/sync/pull"), pulls + 1);
}

TEST_F(Gensync, ARefusedBatchIsCountedAndPassedWhileAFailedOneEndsTheRunAtTheLastHandledBatch) {
  sign_in();
  seed_summaries(300);
  // One status per push, in order. Chains 1 to 100 and 201 to 300 are accepted and 101 to 200 are
  // refused. The cursor still ends at 300, because a 400 lets the run pass on; a cursor held at
  // 100 would send the same refused hundred again on each run.
  served_.answer_pushes({200, 400, 200});
  const auto refused = pass();
  EXPECT_EQ(refused.says, "200 sent, 0 received, 100 refused by Kelm");
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(last_run().refused, 100u);
  EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(300));

  // Adds chains 301 to 600, all after the cursor that the first run left at 300.
  seed_summaries(300, 301);
  // Chains 301 to 400 are accepted and 401 to 500 fail, so the run ends with 100 sent and the
  // cursor at 400, and the batch with 501 to 600 is never posted.
  served_.answer_pushes({200, 500});
  const std::size_t pulls = requests_to("/v1/sync/pull");
  const auto failed = pass();
  EXPECT_FALSE(failed.ok);
  // Chains 401 to 600 are still waiting, yet a failed run does not report more work.
  EXPECT_FALSE(failed.more);
  EXPECT_TRUE(failed.says.starts_with("Could not sync: ")) << failed.says;
  EXPECT_EQ(last_run().trouble, failed.says);
  EXPECT_EQ(last_run().pushed, 100u);
  EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(400));
  EXPECT_EQ(requests_to("/v1/sync/pull"), pulls);  // nothing after the failure

  // The next run starts after the last batch the service answered: no item goes twice.
  EXPECT_EQ(pass().says, "200 sent, 0 received");
  std::vector<std::size_t> sizes = batch_sizes();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 100, 100, 100, 100, 100}));
  EXPECT_EQ(served_.stored_items().size(), 500u);  // the refused hundred are not sent again
}

// Unlike a 400, both statuses stop the run with the failed batch still ahead of the cursor, and
// each has its own sentence for the person reading the outcome.
TEST_F(Gensync, ALostBriefLockOrARemovedComputerEndsTheRunWithItsSentenceAndKeepsTheCursor) {
  sign_in();
  struct Case {
    int status;
    std::string_view says;
  };
  const Case cases[] = {
      {409, "Could not sync: This computer no longer holds today's brief lock."},
      {410, "Could not sync: This computer was removed from your devices; it will register again."},
  };
  int seeded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    seed_summaries(200, seeded + 1);
    // The first hundred go through and the second hundred meet the status under test, so the
    // cursor has to stop between the two.
    served_.answer_pushes({200, c.status});
    const std::size_t pulls = requests_to("/v1/sync/pull");
    const auto failed = pass();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.says, c.says);
    EXPECT_EQ(last_run().trouble, failed.says);
    EXPECT_EQ(last_run().pushed, 100u);
    EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(seeded + 100));
    EXPECT_EQ(requests_to("/v1/sync/pull"), pulls);

    // The next run registers again and sends what the failed batch held.
    EXPECT_EQ(pass().says, "100 sent, 0 received");
    EXPECT_EQ(setting(store::kGensyncPushSummary), summary_cursor(seeded + 200));
    seeded += 200;
  }
  // Two cases of 200 chains each: both batches that failed arrived on the run after.
  EXPECT_EQ(served_.stored_items().size(), 400u);
}

TEST_F(Gensync, PulledItemsOfOtherComputersAreStoredAndThisComputersOwnAreSkipped) {
  sign_in();
  // Registering ahead of the pass gives the test this computer's id, which the item "h.own" below
  // must carry. The pass skips that item only if it goes by the same id.
  auto device = run(register_device(store(), auth_));
  ASSERT_TRUE(device) << device.error().message;
  served_.add_pulled({{"kind", "summary"}, {"id", "h.1"}, {"generated_at", "2026-01-01T00:00:00.000Z"},
                      {"updated_at", "2026-01-01T00:00:00.000Z"}, {"data", {{"summary", "Hi"}}},
                      {"device_id", "other"}, {"device_name", "Laptop"}});
  // A deleted item that still carries data: the row is kept as a mark of the deletion, with its
  // data dropped to NULL.
  served_.add_pulled({{"kind", "summary"}, {"id", "h.2"}, {"generated_at", "2026-01-01T00:00:00.000Z"},
                      {"updated_at", "2026-01-01T00:00:00.000Z"}, {"deleted", true},
                      {"data", {{"summary", "gone"}}}, {"device_id", "other"}});
  // This item names no device at all. It cannot be matched to this computer, so it is stored like
  // one from another computer.
  served_.add_pulled({{"kind", "brief"}, {"id", "2026-01-01"}, {"for_date", "2026-01-01"},
                      {"generated_at", "2026-01-01T06:00:00.000Z"}, {"updated_at", "2026-01-01T06:00:00.000Z"},
                      {"data", {{"content", "Good morning"}}}});
  served_.add_pulled({{"kind", "summary"}, {"id", "h.own"}, {"generated_at", "2026-01-01T00:00:00.000Z"},
                      {"updated_at", "2026-01-01T00:00:00.000Z"}, {"device_id", device->id}});

  EXPECT_EQ(pass().says, "0 sent, 3 received");
  EXPECT_EQ(first_value("SELECT COUNT(*) FROM sync_items"), "3");
  EXPECT_EQ(first_value("SELECT data FROM sync_items WHERE id = 'h.1'"), R"({"summary":"Hi"})");
  EXPECT_EQ(first_value("SELECT deleted || ' ' || IFNULL(data, 'NULL') FROM sync_items WHERE id = 'h.2'"), "1 NULL");
  EXPECT_EQ(first_value("SELECT device_name FROM sync_items WHERE id = 'h.1'"), "Laptop");
  EXPECT_EQ(first_value("SELECT COUNT(*) FROM sync_items WHERE id = 'h.own'"), "0");
  // The cursor counts all four items, including the skipped one of this computer. Otherwise that
  // item would be fetched again on each run.
  EXPECT_EQ(setting(store::kGensyncPullSince), "4");

  auto status = gensync_status(*index_);
  ASSERT_TRUE(status) << status.error();
  // The deleted "h.2" is held in sync_items but not counted, so "summary" shows 1 and not 2. The
  // instants are read back from the rows because they depend on when the test runs.
  EXPECT_EQ(
      write_json(*status)["received"].dump(),
      R"([{"kind":"brief","count":1,"newestAt":)" +
          json(first_value("SELECT received_at FROM sync_items WHERE kind = 'brief'")).dump() +
          R"(},{"kind":"summary","count":1,"newestAt":)" +
          json(first_value("SELECT received_at FROM sync_items WHERE id = 'h.1'")).dump() + "}]");
}

TEST_F(Gensync, ThePullStopsAfterTenPagesAndGoesOnFromItsCursorNextRun) {
  sign_in();
  // One item a page turns twelve items into twelve pages, two more than kMostPullPages.
  served_.set_page_size(1);
  for (int i = 1; i <= 12; ++i) {
    served_.add_pulled({{"kind", "summary"}, {"id", fmt::format("h.{}", i)},
                        {"generated_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"},
                        {"device_id", "other"}});
  }
  const auto first = pass();
  EXPECT_EQ(first.says, "0 sent, 10 received");
  // Pages left on the service count as more work, just as unsent summaries do.
  EXPECT_TRUE(first.more);
  EXPECT_EQ(requests_to("/v1/sync/pull"), 10u);
  EXPECT_EQ(setting(store::kGensyncPullSince), "10");
  const auto second = pass();
  EXPECT_EQ(second.says, "0 sent, 2 received");
  EXPECT_FALSE(second.more);

  // A cursor that is not a number pulls from the start; rows already held are not counted again.
  ASSERT_TRUE(store::save_setting(store(), store::kGensyncPullSince, "twelve"));
  served_.set_page_size(0);
  EXPECT_EQ(pass().says, "0 sent, 0 received");
  // The unreadable value has been replaced by the position of the last item, so the next pull
  // starts from there again.
  EXPECT_EQ(setting(store::kGensyncPullSince), "12");
}

TEST_F(Gensync, ObligationsOfTheNamespaceArePushedWithTheirStandingAndStartOverForAnotherNamespace) {
  sign_in();
  ASSERT_TRUE(store::save_setting(store(), store::kAccountId, "acct"));
  // 300 bytes is over the limit of 256 for an evidence id, so "o2" must go with null there even
  // though evidence ids are allowed in this first run.
  const std::string long_evidence(300, 'm');
  // Each row tests another rule. The first has a 64-byte id that travels unhashed and a confidence
  // above 1, "o2" has a confidence below 0 and a decision made by a person, and "o3" has no
  // decision, hence no standing, and is left out. That is why three rows give "2 sent".
  exec(fmt::format(R"sql(
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                             owed_by, ball_in_court, due_raw, due_at, confidence, first_seen_at,
                             last_seen_at, addressed)
    VALUES ('{}', 'acct', 'acct|c1', 'Send the deck', 'q', 'msg-1', 'me', 'me', 'Friday',
            '2026-01-09T17:00:00.000Z', 1.7, '2026-01-01T00:00:00.000Z', '2026-01-03T00:00:00.000Z', 'directly'),
           ('o2', 'acct', 'acct|c2', 'Sign', 'q', '{}', 'me', 'me', NULL, NULL, -0.2,
            '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', 'copied'),
           ('o3', 'acct', 'acct|c3', 'No decision', 'q', 'msg-3', 'me', 'me', NULL, NULL, 0.5,
            '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', 'no');
    INSERT INTO obligation_decisions (obligation_id, verdict, source, at)
    VALUES ('{}', 'open', 'kelm', '2026-01-01T00:00:00.000Z'),
           ('o2', 'done', 'person', '2026-01-05T00:00:00.000Z');
  )sql",
                   std::string(64, 'a'), long_evidence, std::string(64, 'a')));

  EXPECT_EQ(pass().says, "2 sent, 0 received");
  EXPECT_EQ(setting(store::kGensyncPushObligationAccount), "acct");
  const auto items = served_.stored_items();
  ASSERT_EQ(items.size(), 2u);
  // Ascending by updated_at: the first obligation's last sighting, then o2's standing.
  EXPECT_EQ(items[0]["id"], std::string(64, 'a'));
  EXPECT_EQ(items[0]["updated_at"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(items[0]["data"]["confidence"], 1.0);
  EXPECT_EQ(items[0]["data"]["evidence_message_id"], "msg-1");
  // The row holds "me", but the item goes with an empty owed_by.
  EXPECT_EQ(items[0]["data"]["owed_by"], "");
  EXPECT_EQ(items[0]["data"]["standing"]["source"], "kelm");
  EXPECT_EQ(items[1]["id"], "o2");
  // The decision of 5 January is later than the last sighting of 2 January, so it gives the
  // instant. A new decision thus moves an obligation past the cursor even when no new mail
  // mentions it.
  EXPECT_EQ(items[1]["updated_at"], "2026-01-05T00:00:00.000Z");
  EXPECT_EQ(items[1]["data"]["confidence"], 0.0);
  EXPECT_EQ(items[1]["data"]["evidence_message_id"], nullptr);
  EXPECT_EQ(items[1]["data"]["verdict"], "done");
  EXPECT_EQ(items[1]["data"]["standing"]["settled_by_person"], true);
  EXPECT_EQ(setting(store::kGensyncPushObligation), "2026-01-05T00:00:00.000Z|o2");

  // Both items now stand at or before the cursor, and "o3" still has no standing.
  EXPECT_EQ(pass().says, "0 sent, 0 received");

  // Another mailbox namespace: the cursor starts over, and evidence ids of a mailbox that is not
  // the signed-in account's stay at home.
  ASSERT_TRUE(store::save_setting(store(), store::kAccountId, "other"));
  exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
       "('box', 'imap', 'me@example.com', 'box', '2026-01-01T00:00:00.000Z')");
  // The instants do not change, so both obligations still lie at or before the cursor saved for
  // "acct". They go again only because the cursor starts over with the namespace.
  exec("UPDATE obligations SET account = 'box'");
  EXPECT_EQ(pass().says, "2 sent, 0 received");
  // The namespace is the mailbox "box", not the signed-in account "other"; this difference is also
  // what keeps the evidence ids back.
  EXPECT_EQ(setting(store::kGensyncPushObligationAccount), "box");
  const auto again = served_.stored_items();
  ASSERT_EQ(again.size(), 2u);
  for (const auto& item : again) EXPECT_EQ(item["data"]["evidence_message_id"], nullptr);
}

// 2501 obligations take six runs, five of 500 and one of a single item. The order has to hold over
// the whole ledger, not just within the rows read together.
TEST_F(Gensync, ALargeLedgerGoesFiveHundredObligationsARunOldestFirst) {
  sign_in();
  ASSERT_TRUE(store::save_setting(store(), store::kAccountId, "acct"));
  // Ids run against the order of their instants, so that every page of the read holds items of
  // every part of the push order.
  exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2501)
    INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                             owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
    SELECT printf('o%05d', i), 'acct', 'acct|c', 'Do ' || i, 'q', 'm', 'me', 'me', 0.5,
           '2026-01-01T00:00:00.000Z', printf('2026-01-02T00:00:%02d.%03dZ', (2501 - i) / 1000, (2501 - i) % 1000)
    FROM n;
    INSERT INTO obligation_decisions (obligation_id, verdict, source, at)
    SELECT id, 'open', 'kelm', '2026-01-01T00:00:00.000Z' FROM obligations;
  )sql");
  const auto first = pass();
  EXPECT_EQ(first.says, "500 sent, 0 received");
  EXPECT_TRUE(first.more);
  const auto items = served_.stored_items();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front()["id"], "o02501");
  EXPECT_EQ(items.back()["id"], "o02002");
  // Row i has the instant 2501 - i milliseconds after midnight, so the oldest is "o02501" at .000,
  // and the 500th is "o02002" at .499.
  EXPECT_EQ(setting(store::kGensyncPushObligation), "2026-01-02T00:00:00.499Z|o02002");
  // Runs two to five bring the total to 2,500, and each of them still reports more, the fifth
  // because one obligation is left.
  for (int run = 0; run < 4; ++run) EXPECT_TRUE(pass().more);
  const auto last = pass();
  EXPECT_EQ(last.says, "1 sent, 0 received");
  EXPECT_FALSE(last.more);
  EXPECT_EQ(served_.stored_items().size(), 2501u);
  // Row 1 has the newest instant, 2.500 seconds, so the smallest id goes last.
  EXPECT_EQ(served_.stored_items().back()["id"], "o00001");
}

TEST_F(Gensync, LocalOnlyModeAndASignedOutComputerSendNothingAndKeepTheLastRun) {
  // A marker that no pass would write. If one of the passes below saved a run record, the marker
  // would be gone at the end.
  ASSERT_TRUE(store::save_setting(store(), store::kGensyncLast, "earlier"));
  {
    // The block ends the variable's life before the signed-out case, which must be stopped by the
    // missing sign-in and not by local-only mode.
    support::ScopedEnv local("KELM_LOCAL_ONLY", "1");
    // Signed in on purpose, so that local-only mode alone is what stops this pass.
    sign_in();
    const auto outcome = pass();
    EXPECT_EQ(outcome.says, "This install does not sign in to Kelm");
    EXPECT_TRUE(outcome.ok);
  }
  EXPECT_TRUE(service_.requests().empty());
  ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount));
  const auto signed_out = pass();
  EXPECT_EQ(signed_out.says, "Not signed in to Kelm");
  EXPECT_TRUE(signed_out.ok);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(setting(store::kGensyncLast), "earlier");

  // An index built from an error text has no store behind it. The computer is still signed out
  // here, so the answer "no index" also shows that the index is looked at before the sign-in.
  auto closed = std::make_shared<store::Index>(std::string("the disk is full"));
  EXPECT_EQ(run(run_gensync(closed, auth_)).says, "no index");
}

TEST_F(Gensync, AFailedRegistrationIsTheRunsTroubleAndNothingIsPushed) {
  sign_in();
  seed_summaries(3);
  // Registration comes before any push, so a 503 here must end the run with nothing sent.
  service_.script(standins::Face::Api, "POST", "/v1/devices", {support::json_reply(503, R"({"error":"down"})")});
  const auto outcome = pass();
  EXPECT_FALSE(outcome.ok);
  const SyncRun run = last_run();
  // The name in the run record comes with the registration, so it stays empty when that fails.
  EXPECT_FALSE(run.device_name);
  ASSERT_TRUE(run.trouble);
  EXPECT_TRUE(run.trouble->starts_with("Could not sync: ")) << *run.trouble;
  EXPECT_TRUE(served_.push_batches().empty());
  // No cursor was written, so the three summaries still wait for a later run.
  EXPECT_EQ(setting(store::kGensyncPushSummary), "absent");
}

}  // namespace
}  // namespace kelm::devices
