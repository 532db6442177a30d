/*
 * Drives chain assignment over a real store: tests put messages in, run the assignment and read
 * the resulting rows back with plain SQL. A run is skipped when no chain input was counted as
 * written since the last complete one, so the way a test writes decides whether the next run does
 * anything. Messages that go in through upsert are counted by the index itself, while a raw UPDATE
 * has to go through write_messages or the next run may leave it unseen. The later tests install
 * triggers that refuse a write, to check what a failed run leaves behind.
 */
#include "index/chains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/time.h"
#include "index/flags.h"
#include "index/forget.h"
#include "index/noise_store.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

// Shared helpers for running the assignment and reading its result. Tests that expect the run to
// fail call assign_chains directly, since assign() reports an error as a test failure.
class ChainsTest : public IndexTest {
 protected:
  // An error is recorded without ending the test, and zeroed stats come back, so the expectations
  // that follow may fail as well.
  ChainStats assign() {
    auto stats = assign_chains(store());
    EXPECT_TRUE(stats) << stats.error();
    return stats.value_or(ChainStats{});
  }
  // The id is pasted into the SQL text, so it must not contain a single quote.
  std::string chain_of(std::string_view id) {
    return scalar("SELECT chain_id FROM messages WHERE id = '" + std::string(id) + "'");
  }
  // Fixture SQL that changes messages, counted as the index's own writers count theirs.
  void write_messages(std::string_view sql) {
    // The count is what makes the next assign() do its work. With exec alone the store would look
    // unchanged to a run that has already completed once. The assertions below end only this
    // helper, not the test that called it.
    exec(sql);
    auto lock = store::lock_store(store());
    ASSERT_TRUE(lock) << lock.error();
    auto counted = count_chain_input_write(*lock);
    ASSERT_TRUE(counted) << counted.error();
  }
};

TEST_F(ChainsTest, AnEmptyStoreDeletesEveryChainAndCountsNothing) {
  // No message belongs to this chain, so the run has to remove it. The insert is not counted as a
  // write, so the test also relies on the first run over a store not being skipped.
  exec("INSERT INTO chains (id, account, key) VALUES ('a|topic:x', 'a', 'topic:x')");
  const auto stats = assign();
  EXPECT_EQ(count("chains"), 0);
  EXPECT_EQ(stats.chains, 0u);
  EXPECT_EQ(stats.largest, 0u);
  EXPECT_EQ(stats.singletons, 0u);
  EXPECT_EQ(stats.thread_fallbacks, 0u);
}

TEST_F(ChainsTest, AssignmentFollowsTheKeyRulesOnStoredMessages) {
  struct Case {
    std::string id;
    std::optional<std::string> subject;
    std::string from;
    std::string want_chain;
  };
  // The key is "topic:", a subject word and the sender's party. For m1 the reply mark, the
  // bracketed tag and the forward mark all go, leaving "budget" and the domain acme.co.uk. Nothing
  // is left of m2's subject and m3 has none, so both fall back to their thread. A gmail.com sender
  // is named by the whole lower-cased address, a sender without "@" by its text as it stands, and
  // an empty sender adds no party at all.
  const Case cases[] = {
      {"m1", "RE : [list] Fwd: Budget", "ann@acme.co.uk", "acct|topic:budget@acme.co.uk"},
      {"m2", "Re: [tag] Fw:", "ann@acme.co.uk", "acct|thread:t-m2"},
      {"m3", std::nullopt, "ann@acme.co.uk", "acct|thread:t-m3"},
      {"m4", "Lunch", "Friend <Friend@Gmail.com>", "acct|topic:lunch@friend@gmail.com"},
      {"m5", "Plans", "robot", "acct|topic:plans@robot"},
      {"m6", "Plans", "", "acct|topic:plans"},
  };
  std::vector<NewMessage> batch;
  for (const auto& c : cases) batch.push_back(message(c.id, "2026-01-01T00:00:00.000Z", c.subject, c.from));
  upsert(batch);
  const auto stats = assign();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(chain_of(c.id), c.want_chain);
  }
  // The two are m2 and m3, whose subjects give no word.
  EXPECT_EQ(stats.thread_fallbacks, 2u);
  // m5 and m6 share the word "plans" but differ in party, so they stay apart and all six messages
  // are chains of one.
  EXPECT_EQ(stats.chains, 6u);
  EXPECT_EQ(stats.singletons, 6u);
  // A chain needs a title even when its message has no subject, so a fixed text stands in.
  EXPECT_EQ(scalar("SELECT title FROM chains WHERE id = 'acct|thread:t-m3'"), "(no subject)");
  EXPECT_EQ(scalar("SELECT key FROM chains WHERE id = 'acct|topic:lunch@friend@gmail.com'"),
            "topic:lunch@friend@gmail.com");
}

TEST_F(ChainsTest, TheFrequencyCapAppliesFromTwoHundredMessages) {
  // One message either side of the threshold, with the same first nine subjects, so only the total
  // can change the answer for m8.
  for (int total : {199, 200}) {
    SCOPED_TRACE(total);
    // This delete is not counted as a write, but the upsert of the new batch below is, so the
    // second pass is assigned too.
    exec("DELETE FROM messages");
    std::vector<NewMessage> batch;
    for (int i = 0; i < total; ++i) {
      // Two letters taken from i % 26 and i / 26 make each filler word unique: 199 gives
      // "fillerrh", from 17 and 7. Each filler word is then in one subject only and cannot affect
      // the counts of "common" and "rare".
      std::string subject = "filler" + std::string(1, static_cast<char>('a' + i % 26)) +
                            std::string(1, static_cast<char>('a' + i / 26));
      if (i < 5) subject = "common";
      if (i >= 5 && i < 8) subject = "rare";
      // The one subject that holds both words, so its chain shows which of them was chosen.
      if (i == 8) subject = "common rare";
      batch.push_back(message(numbered("m", i), "2026-01-01T00:00:00.000Z", subject));
    }
    upsert(batch);
    assign();
    // "common" is in 6 subjects and "rare" in 4: with the cap of 4, only "rare" is allowed.
    EXPECT_EQ(chain_of("m8"), total == 199 ? "acct|topic:common@example.org"
                                            : "acct|topic:rare@example.org");
  }
}

TEST_F(ChainsTest, TwoThreadsOfOneTopicAndPartyFormOneChainTitledByTheNewest) {
  auto a = message("m1", "2026-01-01T00:00:00.000Z", "Budget plan", "ann@acme.com");
  auto b = message("m2", "2026-01-03T00:00:00.000Z", "Re: budget", "bob@acme.com");
  // Dated between the other two and on the same topic, but from another domain, so it must neither
  // join their chain nor affect its dates and count.
  auto c = message("m3", "2026-01-02T00:00:00.000Z", "Budget", "eve@other.com");
  upsert({a, b, c});
  const auto stats = assign();
  EXPECT_EQ(chain_of("m1"), "acct|topic:budget@acme.com");
  EXPECT_EQ(chain_of("m2"), "acct|topic:budget@acme.com");
  EXPECT_EQ(chain_of("m3"), "acct|topic:budget@other.com");
  EXPECT_EQ(stats.largest, 2u);
  auto chain = chain_by_id(store(), "acct|topic:budget@acme.com");
  ASSERT_TRUE(chain && *chain);
  // The title is the newest message's subject as stored, with its reply mark, although the key was
  // made from the stripped word.
  EXPECT_EQ((*chain)->title, "Re: budget");
  EXPECT_EQ((*chain)->message_count, 2);
  EXPECT_EQ((*chain)->first_message_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ((*chain)->last_message_at, "2026-01-03T00:00:00.000Z");
  // Nothing has been summarised yet, so every message of the chain is pending.
  EXPECT_EQ((*chain)->pending_messages, 2);
}

// A message's key is worked out once per thread and subject text: the thread must be told apart
// by its account as well as its id, and every message of a shared key must still be counted.
TEST_F(ChainsTest, AThreadIdSharedByTwoAccountsIsTwoThreadsEachWithItsOwnParty) {
  struct Case {
    std::string id;
    std::string account;
    std::optional<std::string> subject;
    std::string from;
    std::string want_chain;
  };
  // All seven messages carry one thread id under two accounts. m2 comes from beta.com but joins
  // the acme.com chain, because the party comes from the thread's earliest message, m1; in the
  // other account m3 does the same for m4. Missing and empty subjects are treated alike and fall
  // back to the thread, still apart by account.
  const Case cases[] = {
      {"m1", "acct", "Budget", "ann@acme.com", "acct|topic:budget@acme.com"},
      {"m2", "acct", "Re: Budget", "me@beta.com", "acct|topic:budget@acme.com"},
      {"m3", "other", "Budget", "bob@beta.com", "other|topic:budget@beta.com"},
      {"m4", "other", "Budget", "ann@acme.com", "other|topic:budget@beta.com"},
      {"m5", "acct", std::nullopt, "ann@acme.com", "acct|thread:shared"},
      {"m6", "acct", "", "ann@acme.com", "acct|thread:shared"},
      {"m7", "other", "", "ann@acme.com", "other|thread:shared"},
  };
  std::vector<NewMessage> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // m1 and m3 are the earliest of their account's thread, so their senders name it.
    auto m =
        message(c.id, "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", c.subject, c.from);
    m.account = c.account;
    m.thread_id = "shared";
    batch.push_back(m);
  }
  upsert(batch);
  const auto stats = assign();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(chain_of(c.id), c.want_chain);
  }
  // The chains hold 2, 2, 2 and 1 messages: a budget chain for each account, then the thread
  // chains of "acct" and "other". That gives a largest of 2 and one singleton.
  EXPECT_EQ(stats.chains, 4u);
  EXPECT_EQ(stats.largest, 2u);
  EXPECT_EQ(stats.singletons, 1u);
  // Messages are counted here, not chains: m5, m6 and m7 fall back, though they form only two
  // chains.
  EXPECT_EQ(stats.thread_fallbacks, 3u);
  EXPECT_EQ(scalar("SELECT message_count FROM chains WHERE id = 'acct|thread:shared'"), "2");
}

TEST_F(ChainsTest, SummarySurvivesLaterMailAndResetsWhenCoveredMessagesChange) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "Budget"),
          message("m2", "2026-01-02T00:00:00.000Z", "Budget"),
          message("m3", "2026-01-03T00:00:00.000Z", "Budget")});
  assign();
  const std::string id = "acct|topic:budget@example.org";
  // The given time is the watermark: messages up to and including it count as covered by the
  // summary.
  ASSERT_TRUE(save_chain_summary(store(), id, "so far", "2026-01-03T00:00:00.000Z", "m"));
  EXPECT_EQ(scalar("SELECT summarised_count FROM chains WHERE id = '" + id + "'"), "3");
  auto chain = chain_by_id(store(), id);
  EXPECT_EQ((*chain)->pending_messages, 0);  // the message at the watermark is covered

  // Later than the watermark, so what the summary covers is unchanged. The summary stays and the
  // new message is only pending.
  upsert({message("m4", "2026-01-04T00:00:00.000Z", "Budget")});
  auto stats = assign();
  EXPECT_EQ(stats.summaries_invalidated, 0u);
  EXPECT_EQ(scalar("SELECT summary FROM chains WHERE id = '" + id + "'"), "so far");
  EXPECT_EQ((*chain_by_id(store(), id))->pending_messages, 1);

  // Falls between m2 and m3, below the watermark. Four messages now lie in the covered range where
  // the summary recorded three, so the summary no longer matches its text and is dropped.
  upsert({message("m0", "2026-01-02T12:00:00.000Z", "Budget")});
  stats = assign();
  EXPECT_EQ(stats.summaries_invalidated, 1u);
  // All three columns must be cleared together, since a leftover watermark or count would describe
  // a summary that is gone.
  EXPECT_EQ(scalar("SELECT summary IS NULL AND summary_through_at IS NULL AND summarised_count "
                   "IS NULL FROM chains WHERE id = '" + id + "'"),
            "1");
}

TEST_F(ChainsTest, MergedChainsKeepTheEarlierWatermarkAndNewMailClearsIt) {
  // Two chains under distinct words; a later message makes "beta" the common word of both.
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "alpha"),
          message("m2", "2026-01-02T00:00:00.000Z", "gamma")});
  assign();
  // The two watermarks differ by a day so that the merge has to choose between them.
  ASSERT_TRUE(mark_chain_extracted(store(), "acct|topic:alpha@example.org",
                                   "2026-01-05T00:00:00.000Z", "model-a"));
  ASSERT_TRUE(mark_chain_extracted(store(), "acct|topic:gamma@example.org",
                                   "2026-01-04T00:00:00.000Z", "model-g"));
  // Renaming both subjects moves both messages into one chain of already-read members.
  write_messages("UPDATE messages SET subject = 'delta' WHERE id IN ('m1', 'm2')");
  assign();
  const std::string merged = "acct|topic:delta@example.org";
  // The earlier of 5 and 4 January is kept. The later one would claim more for the chain than was
  // read of the messages from "gamma".
  EXPECT_EQ(scalar("SELECT extracted_through_at FROM chains WHERE id = '" + merged + "'"),
            "2026-01-04T00:00:00.000Z");
  EXPECT_EQ(count("chains"), 1);

  // Newer than the kept watermark. Unlike a summary, which survives later mail, the extraction
  // marks are cleared so that the chain is offered again.
  upsert({message("m3", "2026-01-06T00:00:00.000Z", "delta")});
  assign();
  // COALESCE answers its first value that is not NULL, so the fallback text appears only when all
  // three columns are empty.
  EXPECT_EQ(scalar("SELECT COALESCE(extracted_through_at, extracted_at, extracted_model, 'all "
                   "null') FROM chains WHERE id = '" + merged + "'"),
            "all null");
}

// A hundred and fifty messages, every fourth with a body, so both indexes keyed on the chain hold
// rows; a rewrite of all of them takes more than one statement of several rows and a remainder.
class BulkChainsTest : public ChainsTest {
 protected:
  void SetUp() override {
    ChainsTest::SetUp();
    std::vector<NewMessage> batch;
    const char* const topics[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    for (int i = 0; i < 150; ++i) {
      // 150 messages over seven words: the first three words get 22 messages and the other four
      // get 21. Sharing one sender, they form exactly seven chains.
      batch.push_back(message(numbered("m", i), "2026-01-01T00:00:00.000Z", topics[i % 7]));
    }
    upsert(batch);
    // Written without being counted, which does no harm here because no assignment has run yet.
    exec("UPDATE messages SET body = 'text', noise_class = 'human' WHERE rowid % 4 = 0");
  }
  // The indexes keyed on the chain of messages, and the chains table's own.
  std::vector<std::string> chain_indexes() {
    // The defining SQL is part of each entry, so an index that came back under its old name with
    // another definition would show. Indexes without SQL are the ones SQLite makes itself for key
    // and unique constraints, and they are left out.
    return column(
        "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
        "AND ((tbl_name = 'messages' AND sql LIKE '%chain_id%') OR tbl_name = 'chains') "
        "ORDER BY name");
  }
  // Readable only after ANALYZE, which creates sqlite_stat1. SQLite deletes an index's rows there
  // when the index is dropped, so comparing this list before and after a run shows whether they
  // were put back.
  std::vector<std::string> statistics() {
    return column("SELECT tbl || ' ' || idx || ' ' || stat FROM sqlite_stat1 ORDER BY tbl, idx");
  }
};

TEST_F(BulkChainsTest, RewritingMostChainsKeepsTheChainIndexesAndTheirStatistics) {
  const auto indexes = chain_indexes();
  // Guards the comparisons below: if the query found no such indexes, two empty lists would
  // compare equal and prove nothing. Entries start with the index name, so the prefix picks out
  // those on messages.
  ASSERT_EQ(std::count_if(indexes.begin(), indexes.end(),
                          [](const std::string& index) { return index.starts_with("messages"); }),
            2);
  ASSERT_GT(indexes.size(), 2u);
  assign();  // every row rewritten, every chain new, on a file without statistics
  EXPECT_EQ(chain_indexes(), indexes);
  // A file that was never analysed must not gain a statistics table from the run, because that
  // would change how SQLite plans its queries.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0");
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // 9 % 7 is 2, which is "gamma" in the topics list.
  EXPECT_EQ(chain_of("m9"), "acct|topic:gamma@example.org");
  // IS NOT also matches a NULL chain_id, so a row the rewrite missed is counted as wrong. With <>
  // it would be passed over.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages "
                   "WHERE chain_id IS NOT 'acct|topic:' || subject || '@example.org'"),
            "0");

  // ANALYZE runs after the chain ids are cleared, so the statistics describe a state the run is
  // about to change. Equal statistics afterwards mean that the old rows were kept, not gathered
  // afresh.
  write_messages("UPDATE messages SET chain_id = NULL; ANALYZE");
  const auto stats = statistics();
  // Makes sure there is a statistics row for the chain index to lose.
  ASSERT_EQ(column("SELECT stat FROM sqlite_stat1 WHERE idx = 'messages_by_chain'").size(), 1u);
  assign();
  EXPECT_EQ(chain_indexes(), indexes);
  EXPECT_EQ(statistics(), stats);
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE chain_id IS NULL"), "0");
  expect_fts_consistent();

  // One word now names every thread: one new chain replaces the seven.
  write_messages("UPDATE messages SET subject = 'Renamed ' || subject; ANALYZE");
  const auto renamed = statistics();
  ASSERT_FALSE(column("SELECT stat FROM sqlite_stat1 WHERE tbl = 'chains'").empty());
  assign();
  EXPECT_EQ(chain_indexes(), indexes);
  EXPECT_EQ(statistics(), renamed);
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // Comparing the whole table also shows that the seven old chains are gone.
  EXPECT_EQ(column("SELECT id || ' ' || message_count FROM chains"),
            std::vector<std::string>{"acct|topic:renamed@example.org 150"});
}

TEST_F(BulkChainsTest, AFailedRewriteLeavesIndexesStatisticsAndChainsAsTheyWere) {
  // A complete first run gives the failing ones existing chains and chain ids to damage.
  assign();
  write_messages("UPDATE messages SET subject = 'Renamed ' || subject; ANALYZE");
  const auto indexes = chain_indexes();
  const auto stats = statistics();
  const auto chains = column("SELECT id FROM chains ORDER BY id");
  const auto chain_ids = column("SELECT chain_id FROM messages ORDER BY rowid");
  // A refusal while the indexes are gone, and one after they were built again.
  const char* const refusals[] = {
      "CREATE TRIGGER refuse BEFORE UPDATE OF chain_id ON messages WHEN new.id = 'm30' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
      // The same among the last rows, written after the statements of several rows.
      "CREATE TRIGGER refuse BEFORE UPDATE OF chain_id ON messages WHEN new.id = 'm140' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
      "CREATE TRIGGER refuse BEFORE INSERT ON chains "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
  };
  // RAISE(ABORT) undoes only the statement that fired the trigger, so everything the run did
  // before it must be undone by the run itself. No new write is needed between rounds: a failed
  // run does not count as complete, so the next call tries again.
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    exec(refusal);
    auto stats_after = assign_chains(store());
    ASSERT_FALSE(stats_after);
    EXPECT_EQ(stats_after.error(), "refused by the test");
    // Each round creates a trigger of the same name, so the old one has to go first. The final
    // assign() needs it gone too.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(chain_indexes(), indexes);
    EXPECT_EQ(statistics(), stats);
    EXPECT_EQ(column("SELECT id FROM chains ORDER BY id"), chains);
    EXPECT_EQ(column("SELECT chain_id FROM messages ORDER BY rowid"), chain_ids);
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  }
  // With nothing refusing, the same pending rename now goes through, so the failures left nothing
  // in the way.
  assign();
  EXPECT_EQ(chain_of("m30"), "acct|topic:renamed@example.org");
}

TEST_F(ChainsTest, ObligationsFollowTheirEvidenceIntoTheNewChain) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "alpha")});
  assign();
  // Tied to the chain by chain_id and to its evidence by message id. Only the second still holds
  // after the rename.
  exec(R"sql(INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
             evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
             VALUES ('o1', 'acct', 'acct|topic:alpha@example.org', 'send it', 'q', 'm1', 'me',
                     'me', 0.9, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'))sql");
  // m1 is the only message of "alpha", so that chain disappears and the obligation would be left
  // pointing at nothing if it did not move with its message.
  write_messages("UPDATE messages SET subject = 'omega' WHERE id = 'm1'");
  assign();
  EXPECT_EQ(scalar("SELECT chain_id FROM obligations"), "acct|topic:omega@example.org");
}

TEST_F(ChainsTest, WorkListsOfferOnlyChainsWithQualifyingText) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "alpha"),
          message("m2", "2026-01-01T00:00:00.000Z", "beta"),
          message("m3", "2026-01-01T00:00:00.000Z", "gamma")});
  // The three messages differ in what they qualify for: m1 for both lists, m2 with marketing text
  // only for summaries, and m3 without text for neither. Hence one chain to extract and two to
  // summarise.
  exec("UPDATE messages SET snippet = 'text', noise_class = 'transactional' WHERE id = 'm1'");
  exec("UPDATE messages SET snippet = 'text', noise_class = 'marketing' WHERE id = 'm2'");
  assign();  // m3 has no text at all
  auto extract = chains_to_extract(store(), 10);
  ASSERT_TRUE(extract) << extract.error();
  ASSERT_EQ(extract->size(), 1u);
  EXPECT_EQ(extract->front().id, "acct|topic:alpha@example.org");
  auto summarise = chains_to_summarise(store(), 10);
  ASSERT_TRUE(summarise) << summarise.error();
  EXPECT_EQ(summarise->size(), 2u);
  ASSERT_TRUE(save_chain_summary(store(), "acct|topic:alpha@example.org", "s",
                                 "2026-01-01T00:00:00.000Z", "m"));
  // The saved summary covers the only message of "alpha", which leaves "beta".
  EXPECT_EQ(chains_to_summarise(store(), 10)->size(), 1u);
}

TEST_F(ChainsTest, ChainReadsByMessageSenderAndTime) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "alpha", "Ann@Acme.com"),
          message("m2", "2026-01-02T00:00:00.000Z", "alpha", "ann@acme.com")});
  // The outer value is the result of the query and the inner one the chain. A message without a
  // chain and an unknown id both answer an empty inner value, not an error.
  EXPECT_EQ(chain_of_message(store(), "m1").value(), std::nullopt);  // stored, not chained
  EXPECT_EQ(chain_of_message(store(), "nope").value(), std::nullopt);
  assign();
  EXPECT_EQ(chain_of_message(store(), "m1").value()->id, "acct|topic:alpha@acme.com");
  // Neither the case of the stored address nor that of the argument matters, and a chain with two
  // matching messages is listed once.
  EXPECT_EQ(chains_with_sender(store(), "ANN@acme.COM", 10)->size(), 1u);
  // The starting time is exclusive: asking from the newest message's own time gives nothing.
  auto after_newest = chain_messages(store(), "acct|topic:alpha@acme.com",
                                     std::string("2026-01-02T00:00:00.000Z"), 10);
  EXPECT_TRUE(after_newest->empty());
  // Without a starting time, reading begins at the oldest message, and the limit of 1 keeps m1.
  auto all = chain_messages(store(), "acct|topic:alpha@acme.com", std::nullopt, 1);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().id, "m1");
}

// After a complete run every chain's title is spoilt behind the writers' backs: a run that
// re-derives the chains writes the titles again, a skipped one leaves them spoilt.
TEST_F(ChainsTest, EachWriteOfAChainInputMakesTheNextRunAssignAndNothingElseDoes) {
  using Write = std::function<void()>;
  // One write to try between two runs. The write returns void because the fatal assertions used
  // inside it can only leave a function without a result.
  struct Case {
    std::string_view name;
    Write write;
    // Whether the run after the write must derive the chains again; false means that it must be
    // skipped.
    bool assigns;
    std::string_view chain_of_m6 = "acct|topic:offer@mycompany.com";  // after the next run
  };
  const auto detail = [](std::string id, std::vector<std::string> to) {
    FetchedDetail d;
    d.id = std::move(id);
    d.to = std::move(to);
    d.server_body_state = "available";
    d.body = "Body text";
    return d;
  };
  const auto body = [&](std::string id, std::vector<std::string> to) {
    // The id and recipients are captured by value because they are parameters of this lambda and
    // are gone by the time the returned write is called.
    return [&, id, to] { ASSERT_TRUE(record_message_detail(store(), detail(id, to))); };
  };
  // Each case starts from the same five messages. Inputs are compared by meaning, not spelling:
  // 01:00 at +01:00 is the stored midnight in UTC and counts as no change, while one second more
  // does. Writes that cannot alter a key, a title or a membership must leave the run skipped.
  const Case cases[] = {
      {"nothing written", [] {}, false},
      {"a new message", [&] { upsert({message("m4", "2026-01-04T00:00:00.000Z", "Plans")}); },
       true},
      {"known messages listed again as they were, flags and snippet aside",
       [&] {
         auto again = message("m1", "2026-01-01T00:00:00.000Z", "Budget", "ann@acme.co.uk");
         again.is_read = true;
         again.snippet = "a new snippet";
         auto sent_again =
             message("m5", "2026-01-02T01:00:00.000Z", "Re: Budget", "me@mycompany.com");
         sent_again.thread_id = "t-m2";  // listed without a direction, which keeps the stored one
         upsert({again, sent_again});
       },
       false},
      {"a known message listed again at a time written another way",
       [&] { upsert({message("m2", "2026-01-02T01:00:00+01:00", "Budget", "ann@acme.co.uk")}); },
       false},
      {"a known message listed again with another subject",
       [&] { upsert({message("m1", "2026-01-01T00:00:00.000Z", "Plans", "ann@acme.co.uk")}); },
       true},
      {"a known message listed again without its subject",
       [&] { upsert({message("m1", "2026-01-01T00:00:00.000Z", std::nullopt, "ann@acme.co.uk")}); },
       true},
      {"a known message listed again from another sender",
       [&] { upsert({message("m2", "2026-01-02T00:00:00.000Z", "Budget", "cat@acme.co.uk")}); },
       true},
      {"a known message listed again at another time",
       [&] { upsert({message("m2", "2026-01-02T00:00:01.000Z", "Budget", "ann@acme.co.uk")}); },
       true},
      {"a known message listed again with another direction",
       [&] {
         auto m = message("m1", "2026-01-01T00:00:00.000Z", "Budget", "ann@acme.co.uk");
         m.direction = "outbound";
         upsert({m});
       },
       true},
      {"a known message listed again beside a new one",
       [&] {
         // m1 is unchanged, but one new message in the batch is enough to count the write.
         upsert({message("m1", "2026-01-01T00:00:00.000Z", "Budget", "ann@acme.co.uk"),
                 message("m4", "2026-01-04T00:00:00.000Z", "Plans")});
       },
       true},
      {"a message moved to another thread",
       [&] {
         auto moved = message("m1", "2026-01-01T00:00:00.000Z", "Budget", "ann@acme.co.uk");
         // The chain key comes out the same, since subject and sender stay. The thread is still an
         // input, because party and fallback key are taken from it.
         moved.thread_id = "t-elsewhere";
         upsert({moved});
       },
       true},
      // Only a thread of nothing but the founder's own mail takes its party from recipients.
      {"the recipients of the founder's message alone in its thread",
       body("m6", {"cat@acme.co.uk"}), true, "acct|topic:offer@acme.co.uk"},
      {"a batch with the recipients of the founder's message alone in its thread",
       [&] {
         // m1 came from someone else, so its recipients name no party. Those of m6 do, and one
         // such message makes the whole batch count.
         const FetchedDetail batch[] = {detail("m1", {"cat@acme.co.uk"}),
                                        detail("m6", {"cat@acme.co.uk"})};
         EXPECT_EQ(record_message_details(store(), batch).stored, 2u);
       },
       true, "acct|topic:offer@acme.co.uk"},
      {"the recipients of a message the founder did not send", body("m1", {"cat@acme.co.uk"}),
       false},
      {"the recipients of the founder's reply in a thread with mail from others",
       body("m5", {"cat@acme.co.uk"}), false},
      {"a batch of bodies whose recipients name no party",
       [&] {
         // None of the three can change a party: m1 and m2 were not sent by the founder, and m5
         // shares its thread with m2.
         const FetchedDetail batch[] = {detail("m1", {"cat@acme.co.uk"}), detail("m2", {}),
                                        detail("m5", {"cat@acme.co.uk"})};
         EXPECT_EQ(record_message_details(store(), batch).stored, 3u);
       },
       false},
      {"a class and a direction",
       [&] { ASSERT_TRUE(classify_unclassified(store(), {"me@mycompany.com"}, 10)); }, true},
      {"messages deleted by their id",
       [&] { ASSERT_EQ(delete_messages_with_prefix(store(), "acct", "m3").value_or(0), 1); }, true},
      {"a conversation forgotten",
       [&] { ASSERT_EQ(forget_chain(store(), chain_of("m3")).value_or(0), 1); }, true},
      {"a body without recipients", body("m6", {}), false},
      {"read and starred flags",
       [&] {
         ASSERT_TRUE(apply_flags(store(), "acct", {FlagUpdate{"m1", true, true}}));
       },
       false},
      {"a summary",
       [&] {
         ASSERT_TRUE(save_chain_summary(store(), chain_of("m1"), "so far",
                                        "2026-01-01T00:00:00.000Z", "m"));
       },
       false},
      {"a deletion that matched nothing",
       [&] { ASSERT_EQ(delete_messages_with_prefix(store(), "acct", "none").value_or(-1), 0); },
       false},
  };
  // Puts message, chain and key of the whole store into one string for comparison. A message whose
  // chain row is missing drops out of the join, which would show as a difference.
  const auto assignment = [&] {
    return scalar(
        "SELECT group_concat(m.id || '>' || m.chain_id || '>' || c.key, ' ') FROM "
        "(SELECT id, chain_id FROM messages ORDER BY id) m JOIN chains c "
        "ON c.id = m.chain_id");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clearing is not counted, but the upsert below adds new messages and is, so the run after
    // it is a full one.
    exec("DELETE FROM messages; DELETE FROM chains");
    auto sent = [](std::string id, std::string thread, std::string at, std::string subject) {
      auto m = message(std::move(id), std::move(at), std::move(subject), "me@mycompany.com");
      m.thread_id = std::move(thread);
      m.direction = "outbound";
      return m;
    };
    // m5 is the founder's reply in m2's thread and m6 the founder's mail alone in its own. These
    // are the two situations that decide whether recipients matter.
    upsert({message("m1", "2026-01-01T00:00:00.000Z", "Budget", "ann@acme.co.uk"),
            message("m2", "2026-01-02T00:00:00.000Z", "Budget", "ann@acme.co.uk"),
            message("m3", "2026-01-03T00:00:00.000Z", std::nullopt, "bob@acme.co.uk"),
            sent("m5", "t-m2", "2026-01-02T01:00:00.000Z", "Re: Budget"),
            sent("m6", "t-m6", "2026-01-05T00:00:00.000Z", "Offer")});
    const auto complete = assign();
    // With no recipients known yet, the party of m6 is the founder's own domain. The recipient
    // cases start from this.
    ASSERT_EQ(chain_of("m6"), "acct|topic:offer@mycompany.com");
    // Only a run that rewrites the chains replaces this title. The update goes through exec, so it
    // is not itself counted as an input.
    exec("UPDATE chains SET title = 'spoilt'");
    c.write();
    const auto next = assign();
    const auto spoilt = std::stoll(scalar("SELECT COUNT(*) FROM chains WHERE title = 'spoilt'"));
    if (c.assigns) {
      EXPECT_EQ(spoilt, 0);
    } else {
      // A skipped run touches no chain, so every title must still be spoilt, not just some.
      EXPECT_EQ(spoilt, count("chains"));
      // The skipped run answers what the complete one did.
      EXPECT_EQ(next.chains, complete.chains);
      EXPECT_EQ(next.largest, complete.largest);
      EXPECT_EQ(next.singletons, complete.singletons);
      EXPECT_EQ(next.thread_fallbacks, complete.thread_fallbacks);
      EXPECT_EQ(next.summaries_invalidated, 0u);
    }
    EXPECT_EQ(chain_of("m6"), c.chain_of_m6);
    // Once assigned, an unchanged store is skipped again.
    exec("UPDATE chains SET title = 'spoilt again'");
    assign();
    EXPECT_EQ(std::stoll(scalar("SELECT COUNT(*) FROM chains WHERE title = 'spoilt again'")),
              count("chains"));
    // And whatever was skipped, a full run now finds nothing to change.
    const std::string skipped = assignment();
    // Changes no row but is counted as a write, which forces a full run. If a case had wrongly
    // been skipped, the assignment would differ afterwards.
    write_messages("SELECT 1");
    assign();
    EXPECT_EQ(assignment(), skipped);
  }
}

TEST_F(ChainsTest, AFailedRunIsRunAgainByTheNextCall) {
  upsert({message("m1", "2026-01-01T00:00:00.000Z", "Budget")});
  assign();
  upsert({message("m2", "2026-01-02T00:00:00.000Z", "Lunch")});
  // "Lunch" needs a chain of its own, so the run is sure to reach the refused insert.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON chains "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  ASSERT_FALSE(assign_chains(store()));
  exec("DROP TRIGGER refuse");
  // Nothing was written since the failure, so this run happens only because the failed one left
  // the earlier write outstanding.
  const auto stats = assign();
  EXPECT_EQ(stats.chains, 2u);
  EXPECT_EQ(chain_of("m2"), "acct|topic:lunch@example.org");
}

TEST_F(ChainsTest, QueryChainsRefusesAWrongNumberOfParameters) {
  const store::Param params[] = {std::string_view("x"), std::string_view("y")};
  // The condition has one placeholder and gets two values. The surplus must come back as an error
  // and not be ignored.
  auto chains = query_chains(store(), "WHERE c.id = ?1", params);
  ASSERT_FALSE(chains);
  EXPECT_EQ(chains.error(), "Wrong number of parameters passed to query. Got 2, needed 1");
}

}  // namespace
}  // namespace kelm::index
