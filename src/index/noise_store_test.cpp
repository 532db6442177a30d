/*
 * Runs the noise-class writers against a real message store and reads the resulting classes,
 * directions and settings back with SQL. Most tests insert mail through the fixture, then set the
 * columns that decide a judgement (bulk marks, recipients, chain, class) with direct updates, call
 * one writer and compare its count with the stored rows. Where an answer depends on how recently
 * the founder wrote to someone, a fixed test clock or a far-future date keeps the one-year window
 * stable. The later tests pin what paging and batching must not change: slice ends, statement
 * reuse and the saved sweep positions.
 */
#include "index/noise_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/time.h"
#include "store/settings.h"
#include "support/index_fixture.h"

namespace kelm::index {
namespace {

using testing::IndexTest;

class NoiseStoreTest : public IndexTest {
 protected:
  // A message without a class reads back as the text NULL, which lets a test assert that a class
  // is still empty.
  std::string class_of(std::string_view id) {
    return scalar("SELECT noise_class FROM messages WHERE id = '" + std::string(id) + "'");
  }
  // Must be trimmed and lower-case: the writers normalise only the sender before comparing it with
  // this list.
  const std::vector<std::string> owners_ = {"me@mine.com"};
};

TEST_F(NoiseStoreTest, ClassifyFillsOnlyEmptyClassesAndDirections) {
  // All four share one time and none has a direction yet. The first two get bulk mark 2 below, so
  // only the owner check can make their classes differ.
  auto list = message("list", "2026-01-01T00:00:00.000Z", "Weekly thoughts", "ann@acme.com");
  auto mine = message("mine", "2026-01-01T00:00:00.000Z", "Hello", "Me@Mine.com");
  auto cal = message("cal", "2026-01-01T00:00:00.000Z", "Accepted: Planning", "bob@acme.com");
  auto keep = message("keep", "2026-01-01T00:00:00.000Z", "Accepted: x", "bob@acme.com");
  upsert({list, mine, cal, keep});
  exec("UPDATE messages SET bulk = 2 WHERE id IN ('list', 'mine')");
  exec("UPDATE messages SET noise_class = 'human' WHERE id = 'keep'");
  auto visited = classify_unclassified(store(), owners_, 5000);
  ASSERT_TRUE(visited) << visited.error();
  // The message 'keep' is visited although it has a class, because its direction is still empty;
  // its class must survive even though its subject resembles the one classed as calendar.
  EXPECT_EQ(*visited, 4);
  EXPECT_EQ(class_of("list"), "notification");
  EXPECT_EQ(class_of("mine"), "human");
  EXPECT_EQ(class_of("cal"), "calendar");
  EXPECT_EQ(class_of("keep"), "human");
  EXPECT_EQ(scalar("SELECT direction FROM messages WHERE id = 'mine'"), "out");
  EXPECT_EQ(scalar("SELECT direction FROM messages WHERE id = 'cal'"), "in");
  // Every row now has both values, so a second pass selects nothing.
  EXPECT_EQ(classify_unclassified(store(), owners_, 5000).value(), 0);
}

// Whether the founder wrote to a bulk sender is asked once for each sender of a slice, and again
// once the slice marks a message of the founder's as sent: the older mail's answer then counts
// that message, as asking for every mail would.
TEST_F(NoiseStoreTest, ASliceAsksAgainWhetherTheFounderWroteOnceItMarksAMessageAsSent) {
  // A year is counted as 365 days, so from this clock the window opens on 2025-06-01 and the reply
  // of May 2026 falls inside it.
  set_test_now(*parse_rfc3339("2026-06-01T00:00:00.000Z"));
  const auto newest = message("newest", "2026-05-03T00:00:00.000Z", "Hello", "dana@acme.com");
  // The odd spacing and capitals are deliberate: senders are trimmed and lower-cased before the
  // lookup is remembered, so this mail shares the answer already found for 'newest'.
  const auto newer = message("newer", "2026-05-02T12:00:00.000Z", "Hello", " Dana@Acme.com");
  const auto reply = message("reply", "2026-05-02T00:00:00.000Z", "Hello", "me@mine.com");
  const auto older = message("older", "2026-05-01T00:00:00.000Z", "Hello", "dana@acme.com");
  upsert({newest, newer, reply, older});
  exec("UPDATE messages SET bulk = 1 WHERE id IN ('newest', 'newer', 'older')");
  exec("UPDATE messages SET to_emails = 'dana@acme.com' WHERE id = 'reply'");
  // The slice runs newest first. Both of Dana's later mails are judged while 'reply' has no
  // direction and so does not count as sent. Marking 'reply' as out empties the remembered
  // answers, and 'older' asks again after the pending direction has been written, finds the reply
  // and stays human.
  auto visited = classify_unclassified(store(), owners_, 5000);
  // The clock is released before the assertions, since a failing ASSERT leaves the test at once
  // and would carry the fixed time into later tests.
  clear_test_now();
  ASSERT_TRUE(visited) << visited.error();
  EXPECT_EQ(*visited, 4);
  EXPECT_EQ(class_of("newest"), "marketing");
  EXPECT_EQ(class_of("newer"), "marketing");
  EXPECT_EQ(scalar("SELECT direction FROM messages WHERE id = 'reply'"), "out");
  EXPECT_EQ(class_of("older"), "human");
}

// A slice's classes and directions are written many to a statement, and written before the sent
// mail is asked again: a long slice classifies as messages taken one at a time do.
TEST_F(NoiseStoreTest, ALongSliceClassifiesAsMessagesTakenOneAtATime) {
  set_test_now(*parse_rfc3339("2026-06-01T00:00:00.000Z"));
  // Each side has its own sender domain, so replies sent on one side cannot change the answers for
  // the other.
  for (const std::string side : {"one", "batch"}) {
    std::vector<NewMessage> mail;
    // 150 messages exceed two full statements of 64, so the slice has to write its values in
    // several parts.
    for (int i = 0; i < 150; ++i) {
      // Newest first: the founder's replies to some senders come between their bulk mails.
      const std::string at = format_rfc3339(*parse_rfc3339("2026-05-01T00:00:00.000Z") -
                                            std::chrono::minutes(i));
      const std::string sender = "s" + std::to_string(i % 7) + "@" + side + ".com";
      // For example, i = 0 is an acceptance, i = 1 is plain mail from s1 and i = 5 is a reply by
      // the founder. Replies recur every 11 messages and senders every 7, so the replies fall at
      // varying places among each sender's mails.
      auto m = i % 11 == 5 ? message(numbered(side, i), at, "Re: hello", "me@mine.com")
                           : message(numbered(side, i), at, i % 3 ? "Hello" : "Accepted: x", sender);
      mail.push_back(std::move(m));
    }
    upsert(mail);
    exec("UPDATE messages SET bulk = 1 WHERE id LIKE '" + side + "%' AND from_email <> 'me@mine.com'");
    exec("UPDATE messages SET to_emails = 's' || (CAST(substr(id, length('" + side +
         "') + 2) AS INTEGER) % 7) || '@" + side + ".com' WHERE id LIKE '" + side +
         "%' AND from_email = 'me@mine.com'");
  }
  // "one" a message at a time (each call takes the newest left), "batch" in one slice.
  exec("UPDATE messages SET noise_class = 'held', direction = 'held' WHERE id LIKE 'batch%'");
  // While the 'held' values fill both columns the batch side is not selected, so each call takes
  // exactly one message from the other side and starts with no remembered answers.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(classify_unclassified(store(), owners_, 1).value(), 1);
  exec("UPDATE messages SET noise_class = NULL, direction = NULL WHERE id LIKE 'batch%'");
  auto visited = classify_unclassified(store(), owners_, 5000);
  clear_test_now();
  ASSERT_TRUE(visited) << visited.error();
  EXPECT_EQ(*visited, 150);
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    const std::string row = "SELECT noise_class || ' ' || direction FROM messages WHERE id = '";
    EXPECT_EQ(scalar(row + numbered("batch", i) + "'"), scalar(row + numbered("one", i) + "'"));
  }
  // Both outcomes of the sent-mail lookup must occur, or the two sides could agree without testing
  // it. The direction in the second count leaves out the founder's own messages, which are human
  // anyway.
  EXPECT_GT(std::stoi(scalar("SELECT COUNT(*) FROM messages WHERE id LIKE 'batch%' AND "
                             "noise_class = 'marketing'")),
            0);
  EXPECT_GT(std::stoi(scalar("SELECT COUNT(*) FROM messages WHERE id LIKE 'batch%' AND "
                             "noise_class = 'human' AND direction = 'in'")),
            0);
}

TEST_F(NoiseStoreTest, AlertsArePromotedOnce) {
  auto alert = message("alert", "2026-01-01T00:00:00.000Z", "Your payment failed", "billing@x.com");
  auto plain = message("plain", "2026-01-01T00:00:00.000Z", "Weekly digest", "news@x.com");
  upsert({alert, plain});
  // Only notification and marketing mail is considered for promotion, so both messages start as
  // candidates and the subject alone separates them.
  exec("UPDATE messages SET noise_class = 'marketing'");
  EXPECT_EQ(promote_alerts(store()).value(), 1);
  EXPECT_EQ(class_of("alert"), "transactional");
  EXPECT_EQ(class_of("plain"), "marketing");
  // Makes the alert a candidate again, so the zero below can only come from the saved setting.
  exec("UPDATE messages SET noise_class = 'marketing'");
  EXPECT_EQ(promote_alerts(store()).value(), 0);  // noise.alerts_swept is "1"
}

TEST_F(NoiseStoreTest, ChainHumansAreRejudgedByListMarksAndSentHistory) {
  // The one-year window opens on 2025-06-01: the mail sent on 2025-07-01 counts as recent, the one
  // sent on 2025-05-01 does not.
  set_test_now(*parse_rfc3339("2026-06-01T00:00:00.000Z"));
  struct Case {
    std::string id;
    std::string from;
    std::optional<std::int64_t> bulk;
    std::optional<std::string> direction;
    std::string want;
  };
  // Bulk mark 2 moves a message even when the founder wrote to its sender recently, while mark 1
  // moves it only without recent sent mail. Sent direction or an owner's address outweighs either
  // mark, and the automatic reply moves on its subject with no mark at all.
  const Case cases[] = {
      {"list", "often@acme.com", 2, std::nullopt, "notification"},
      {"recent", "recent@acme.com", 1, std::nullopt, "human"},
      {"old", "old@acme.com", 1, std::nullopt, "marketing"},
      {"sent", "x@acme.com", 2, "out", "human"},
      {"owner", "me@mine.com", 2, std::nullopt, "human"},
      {"auto", "x@acme.com", std::nullopt, std::nullopt, "notification"},
  };
  std::vector<NewMessage> batch;
  for (const auto& c : cases) {
    auto m = message(c.id, "2026-05-01T00:00:00.000Z",
                     c.id == "auto" ? "Automatic reply: away" : "Hello", c.from);
    m.direction = c.direction;
    batch.push_back(m);
  }
  auto to_recent = message("s1", "2025-07-01T00:00:00.000Z", "x", "me@mine.com");
  to_recent.direction = "out";
  auto to_old = message("s2", "2025-05-01T00:00:00.000Z", "x", "me@mine.com");
  to_old.direction = "out";
  auto to_often = to_recent;
  to_often.id = "s3";
  batch.insert(batch.end(), {to_recent, to_old, to_often});
  upsert(batch);
  exec("UPDATE messages SET to_emails = 'recent@acme.com' WHERE id = 's1'");
  exec("UPDATE messages SET to_emails = 'old@acme.com' WHERE id = 's2'");
  exec("UPDATE messages SET to_emails = 'often@acme.com' WHERE id = 's3'");
  exec("UPDATE messages SET chain_id = 'c', noise_class = 'human'");
  for (const auto& c : cases) {
    if (c.bulk) exec("UPDATE messages SET bulk = " + std::to_string(*c.bulk) + " WHERE id = '" + c.id + "'");
  }
  // With no class this row is outside both the chain read and the sweep's reads, yet the sweep
  // still counts its recipient, as sent mail is picked by direction alone.
  exec("UPDATE messages SET noise_class = NULL WHERE id = 's3'");
  auto moved = reclassify_chain_humans(store(), "c", std::nullopt, owners_);
  // The sweep over the same rows must agree with the chain-time judgement.
  exec("UPDATE messages SET noise_class = 'human' WHERE id <> 's3'");
  auto swept = sweep_human_noise(store(), 5000, owners_);
  clear_test_now();
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*moved, 3);
  // The bulk read returns 'list' and 'old' a second time after the full read. Their second update
  // finds them no longer human and changes nothing, so each counts once.
  EXPECT_EQ(*swept, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(class_of(c.id), c.want);
  }
  EXPECT_EQ(class_of("s3"), "NULL");  // a NULL class is never moved
  EXPECT_EQ(store::load_setting(store(), store::kNoiseHumanSwept).value(), "1:done");
}

// A long conversation is read a slice at a time; messages sharing a time across a slice's end,
// and those up to the watermark, are each judged once or not at all.
TEST_F(NoiseStoreTest, ALongConversationIsRejudgedWholeAcrossItsSlices) {
  std::vector<NewMessage> batch;
  // The times have a fixed width, so comparing them as text gives time order, both here and in the
  // SQL. For example, i = 29 gives 00:09 and i = 249 gives 01:23.
  auto at = [](int i) {
    const int minute = i / 3;  // three messages to a time, so some share one across a slice end
    return "2026-01-01T" + std::string(minute < 600 ? "0" : "") + std::to_string(minute / 60) +
           ":" + (minute % 60 < 10 ? "0" : "") + std::to_string(minute % 60) + ":00.000Z";
  };
  for (int i = 0; i < 250; ++i) {
    batch.push_back(message(numbered("m", i), at(i), "Hello", "list@acme.com"));
  }
  upsert(batch);
  exec("UPDATE messages SET chain_id = 'c', noise_class = 'human'");
  exec("UPDATE messages SET bulk = 2 WHERE CAST(substr(id, 2) AS INTEGER) % 2 = 0");
  // The watermark covers i = 0 to 29, leaving 220 messages read as 100, 100 and 20. The first
  // slice ends after one of the three messages at 00:43, so the next must continue by rowid within
  // that time or it would skip the other two.
  auto moved = reclassify_chain_humans(store(), "c", at(29), owners_);
  ASSERT_TRUE(moved) << moved.error();
  int want_moved = 0;
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(i);
    // The comparison is strict: 27 and 28 share the watermark's time and are left alone with 29.
    const bool judged = at(i) > at(29);
    const bool moves = judged && i % 2 == 0;
    want_moved += moves;
    EXPECT_EQ(class_of(numbered("m", i)), moves ? "notification" : "human");
  }
  EXPECT_EQ(*moved, want_moved);
}

// A triage pass re-judges every chain it reads: the statements that read a chain's human mail and
// move it are prepared once on the connection and reused chain after chain.
TEST_F(NoiseStoreTest, EachChainIsRejudgedWithTheSameKeptStatements) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(
        message(numbered("m", i), "2026-01-01T00:00:00.000Z", "Hello", "list@acme.com"));
  }
  upsert(batch);
  // Consecutive rowids alternate between chains c0 and c1, giving each two messages.
  exec("UPDATE messages SET chain_id = 'c' || (rowid % 2), noise_class = 'human', bulk = 2");
  // The connection's statements whose text reads or moves a chain's human mail.
  const auto kept = [&] {
    std::vector<sqlite3_stmt*> found;
    // The lock lasts only for this lambda, so the next writer call can take it.
    auto lock = store::lock_store(store());
    EXPECT_TRUE(lock);
    for (sqlite3_stmt* s = sqlite3_next_stmt(lock->connection().raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(lock->connection().raw(), s)) {
      const std::string_view text = sqlite3_sql(s);
      if (text.find("SET noise_class = ?2 WHERE id = ?1 AND noise_class = 'human'") !=
              std::string_view::npos ||
          text.find("INDEXED BY messages_by_chain_class") != std::string_view::npos) {
        found.push_back(s);
      }
    }
    // Sorted so that two snapshots compare equal whatever order SQLite lists the statements in.
    std::sort(found.begin(), found.end());
    return found;
  };
  auto first = reclassify_chain_humans(store(), "c0", std::nullopt, owners_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 2);
  const auto after_first = kept();
  EXPECT_EQ(after_first.size(), 2u);
  auto second = reclassify_chain_humans(store(), "c1", std::nullopt, owners_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2);
  // The same handles, with none added, show that the second chain prepared no copies of its own.
  EXPECT_EQ(kept(), after_first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE noise_class = 'notification'"), "4");
}

TEST_F(NoiseStoreTest, TheBulkPassCyclesAndAnOldSweepVersionStartsOver) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(message(numbered("m", i), "2026-01-01T00:00:00.000Z"));
  upsert(batch);
  exec("UPDATE messages SET noise_class = 'human', bulk = 1");
  auto lookup = [&](std::string_view key) {
    return store::load_setting(store(), key).value().value_or("none");
  };
  // Neither stored position is usable: the version differs from the current 1, and the bulk
  // position is not a number. Both walks therefore start from rowid 0.
  ASSERT_TRUE(store::save_setting(store(), store::kNoiseHumanSwept, "2:500"));
  ASSERT_TRUE(store::save_setting(store(), store::kNoiseHumanBulkAt, "letters"));
  // Everyone stays human: the founder wrote to the sender recently.
  auto sent = message("s", "2099-01-01T00:00:00.000Z", "x", "me@mine.com");
  sent.direction = "out";
  upsert({sent});
  exec("UPDATE messages SET to_emails = 'someone@example.org' WHERE id = 's'");
  // With a page of 2 the three calls read m0 and m1, then m2 and m3, then m4 alone. That short
  // last page marks the full sweep done and sends the bulk position back to 0 for its next cycle.
  ASSERT_TRUE(sweep_human_noise(store(), 2, owners_));
  EXPECT_EQ(lookup(store::kNoiseHumanSwept), "1:" + scalar("SELECT rowid FROM messages WHERE id = 'm1'"));
  EXPECT_EQ(lookup(store::kNoiseHumanBulkAt), scalar("SELECT rowid FROM messages WHERE id = 'm1'"));
  ASSERT_TRUE(sweep_human_noise(store(), 2, owners_));
  ASSERT_TRUE(sweep_human_noise(store(), 2, owners_));
  EXPECT_EQ(lookup(store::kNoiseHumanSwept), "1:done");
  EXPECT_EQ(lookup(store::kNoiseHumanBulkAt), "0");
}

}  // namespace
}  // namespace kelm::index
