/*
 * Checks that assign_chains reaches the same result from the words and logs it kept as from a
 * derivation of every chain. A seeded generator makes one batch of messages, which is stored in
 * two database files. Each later write goes to both files; a stored marker is then deleted from
 * the second, so that its run cannot take the short path, and the stats, chains, obligations and
 * kept word tables of the two are compared. A trigger on the first file counts the word rows its
 * run deletes, which shows that the run stayed small. Within a test the writes build on one
 * another, so their order matters.
 */
#include "index/chain_assignment.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/obligation_key.h"
#include "index/chains.h"
#include "index/flags.h"
#include "index/forget.h"
#include "index/messages.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/index_fixture.h"
#include "support/temp_dir.h"

namespace kelm::index {
namespace {

using testing::IndexFile;

// A mailbox large enough for the frequency cap to stand at 60, whose topic words run from very
// common to rare so that some sit right at the cap, with threads of several messages, mail the
// founder sent (some alone in its thread, named by its recipients), summaries, extraction marks
// and obligations.
class Mailbox {
 public:
  static constexpr int kMessages = 3600;

  // Word k has weight 1/(k+1) before normalising: word 0 takes about a fifth of the draws and word
  // 89 about one in 460. That slope is what spreads the use counts on both sides of the cap.
  explicit Mailbox(std::uint32_t seed = 5) : random_(seed) {
    std::vector<double> weights;
    for (int k = 0; k < 90; ++k) weights.push_back(1.0 / (k + 1));
    word_pick_ = std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  // Each call advances random_, and the number of draws varies: a thread divisible by 9 skips
  // pick(12) through the short circuit. The same messages therefore come out only from the same
  // seed and the same sequence of calls.
  NewMessage message(int n, int thread) {
    NewMessage m;
    m.id = (n % 11 == 0 ? "gone:" : "imap:") + std::to_string(n);
    m.account = "acct";
    m.thread_id = "t" + std::to_string(thread);
    const bool sent = thread % 9 == 0 || pick(12) == 0;
    m.from_email = sent ? "founder@mycompany.com" : sender(thread);
    m.direction = sent ? std::optional<std::string>("out") : std::optional<std::string>("in");
    m.subject = subject(thread);
    // The subject is built first and dropped afterwards, leaving about one message in forty with
    // none.
    if (pick(40) == 0) m.subject.reset();
    m.received_at = instant(n);
    return m;
  }

  std::string subject(int thread) {
    static const char* kPrefixes[] = {"", "Re: ", "RE: [list] ", "Fwd: "};
    // Seeding from the thread number gives messages of one thread the same word count and mostly
    // the same words, whatever was drawn before. The multiplication is unsigned and wraps, which
    // spreads neighbouring thread numbers over distant seeds.
    std::mt19937 of_thread(static_cast<std::uint32_t>(thread) * 2654435761u);
    std::string text = kPrefixes[pick(4)];
    const int words = 1 + static_cast<int>(of_thread() % 3);
    for (int i = 0; i < words; ++i) {
      if (i) text += " ";
      // About one word in three comes from the shared generator, so subjects within a thread drift
      // apart. Both operands are lvalues of one type, so the chosen engine itself advances, not a
      // copy; with a copy, a thread's words would repeat its first draw.
      text += word(word_pick_(pick(3) == 0 ? random_ : of_thread));
    }
    return text;
  }

  // One letter and then digits follow the "w": 0 gives "wa0" and 27 gives "wb27". Words with two
  // letters there, such as the tests' "wyy1" and "wzz9999", can't collide with these.
  static std::string word(int k) {
    return "w" + std::string(1, static_cast<char>('a' + k % 26)) + std::to_string(k);
  }
  // Gives each mailbox message its own minute, though not in order of n: the day moves on every
  // 300 and the hour wraps at 1440, so 1439 is 23:59 on 5 January and 1440 is 00:00 on the same
  // day. The latest, within 3600 messages, is 11:59 on 12 January.
  static std::string instant(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + n / 9000 % 12,
                  1 + n / 300 % 28, n / 60 % 24, n % 60);
    return text;
  }
  // The sender depends on the thread alone, so a thread's received mail shares one address.
  // Different people share domains: 3 and 43 are both at dept.firm3.com, while 5 is at
  // dept.firm5.co.uk and 6 at gmail.com.
  std::string sender(int thread) {
    const int s = thread % 300;
    if (s % 6 == 0) return "person" + std::to_string(s) + "@gmail.com";
    return "name" + std::to_string(s) + "@dept.firm" + std::to_string(s % 40) +
           (s % 5 == 0 ? ".co.uk" : ".com");
  }
  // Answers 0 to n - 1, as the distribution's bounds are inclusive; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
  std::discrete_distribution<int> word_pick_;
};

// One store of the mailbox: a real database file in a private folder.
class Copy : public IndexFile {
 public:
  Copy() { open_file(); }

  // Everything the assignment decides: each message's chain, each chain's row, the obligations.
  std::vector<std::string> outcome() {
    // quote() turns NULL into the text NULL. In SQLite, joining a bare NULL with || makes the
    // whole string NULL, which would hide the other columns of that row from the comparison.
    auto rows =
        column("SELECT 'message ' || id || ' ' || quote(chain_id) FROM messages ORDER BY id");
    for (auto& row : column(
             "SELECT 'chain ' || id || ' ' || account || ' ' || key || ' ' || quote(title) || ' ' "
             "|| message_count || ' ' || quote(first_message_at) || ' ' || "
             "quote(last_message_at) || ' ' || quote(summary) || ' ' || "
             "quote(summary_through_at) || ' ' || quote(summarised_count) || ' ' || "
             "quote(extracted_through_at) || ' ' || quote(extracted_at) || ' ' || "
             "quote(extracted_model) FROM chains ORDER BY id")) {
      rows.push_back(std::move(row));
    }
    // An obligation's id is a fingerprint of its chain and action, so these rows show whether both
    // runs re-keyed it alike.
    for (auto& row : column("SELECT 'obligation ' || id || ' ' || chain_id || ' ' || first_seen_at "
                            "FROM obligations ORDER BY id")) {
      rows.push_back(std::move(row));
    }
    return rows;
  }

};

// ChainStats has no equality operator; as text, one comparison covers its five fields and a
// failure prints both sides in full.
std::string stats_text(const ChainStats& s) {
  return std::to_string(s.chains) + " chains, largest " + std::to_string(s.largest) + ", " +
         std::to_string(s.singletons) + " alone, " + std::to_string(s.thread_fallbacks) +
         " under threads, " + std::to_string(s.summaries_invalidated) + " summaries reset";
}

// The same writes go to two copies of one mailbox. One is assigned as every pass assigns it, from
// what it kept of the last run; the other is made to derive every chain afresh before each run
// (it is told that what it kept vouches for nothing). Both must come to the same chains.
class KeptAssignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mailbox mail;
    std::vector<NewMessage> batch;
    for (int n = 0; n < Mailbox::kMessages; ++n) {
      // Some 3600 messages over 1400 threads make about 2.6 to a thread. The batch is generated
      // once, outside the loop over the copies, so both files receive identical mail in the same
      // order and their rowids can be compared.
      batch.push_back(mail.message(n, mail.pick(1400)));
    }
    for (auto* copy : {&kept_, &whole_}) {
      auto stored = upsert_message(copy->store(), batch);
      ASSERT_TRUE(stored) << stored.error();
      // The founder's mail alone in its thread is named by its first recipient.
      for (const auto& m : batch) {
        // The filter looks at direction and the thread's last digit only. Thread t90 holds nothing
        // but sent mail, since 90 % 9 is 0, while a sent message in t10 may stand beside received
        // ones.
        if (m.direction != "out" || m.thread_id.back() != '0') continue;
        FetchedDetail detail;
        detail.id = m.id;
        detail.to = {"Client <buyer@customer" + m.thread_id + ".de>", "other@else.com"};
        detail.server_body_state = "available";
        detail.body = "text";
        ASSERT_TRUE(record_message_detail(copy->store(), detail));
      }
      // This run creates the chains rows that the updates below mark. Their shares overlap: rowid
      // 9 gets both a summary and an extraction mark.
      auto first = assign_chains(copy->store());
      ASSERT_TRUE(first) << first.error();
      // Summaries over most of a share of the chains, extraction marks on another share, and
      // obligations quoting their messages.
      copy->exec(R"sql(
        UPDATE chains SET summary = 'so far', summary_model = 'm', summary_updated_at = 'x',
          summary_through_at = last_message_at, summarised_count = message_count
          WHERE rowid % 3 = 0;
        UPDATE chains SET extracted_through_at = first_message_at, extracted_at = 'x',
          extracted_model = 'm' WHERE rowid % 4 = 1;
      )sql");
      for (const auto& evidence : copy->column(
               "SELECT id || ' ' || chain_id FROM messages WHERE rowid % 37 = 0 ORDER BY rowid")) {
        // The split is at the first space, and the generated message ids contain none, so the
        // chain id survives whole even with spaces in it.
        const auto space = evidence.find(' ');
        const std::string id = evidence.substr(0, space);
        const std::string chain = evidence.substr(space + 1);
        const std::string action = "reply to " + id;
        copy->exec(
            "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
            "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, "
            "last_seen_at) VALUES ('" +
            obligation_fingerprint(chain, action) + "', 'acct', '" + chain + "', '" + action +
            "', 'q', '" + id + "', 'me', 'me', 0.9, '2026-01-0" +
            std::to_string(id.size() % 9 + 1) + "T00:00:00.000Z', '2026-02-01T00:00:00.000Z')");
      }
      // One more run settles what the fixture wrote behind the assignment's back.
      {
        // The raw SQL above counts no write, and without a counted write assign_chains would only
        // read the stored stats back. The block ends the lock's hold before assign_chains takes
        // the lock itself.
        auto lock = store::lock_store(copy->store());
        ASSERT_TRUE(lock);
        ASSERT_TRUE(count_chain_input_write(*lock));
      }
      ASSERT_TRUE(assign_chains(copy->store()));
    }
    ASSERT_EQ(kept_.outcome(), whole_.outcome());
  }

  // Runs the write on both copies, then both assignments; answers the kept run's stats.
  void write_both(const std::function<void(store::Store&)>& write) {
    for (auto* copy : {&kept_, &whole_}) write(copy->store());
    // Set up after the write, and emptied because from the second call on the trigger already
    // fires during the write itself. A table with a delete trigger also loses SQLite's shortcut
    // for clearing it whole, so a full clear is counted row by row. Temporary objects stay out of
    // the database file.
    kept_.exec(
        "CREATE TEMP TABLE IF NOT EXISTS words_rewritten (n INTEGER); "
        "DELETE FROM words_rewritten; "
        "CREATE TEMP TRIGGER IF NOT EXISTS count_rewritten AFTER DELETE ON main.chain_words "
        "BEGIN INSERT INTO words_rewritten VALUES (1); END");
    auto kept = assign_chains(kept_.store());
    // A fatal assertion here returns from write_both only; the calling test goes on.
    ASSERT_TRUE(kept) << kept.error();
    rewritten_ = std::stoll(kept_.scalar("SELECT COUNT(*) FROM words_rewritten"));
    // Without this row words_through no longer equals assigned_through, so assign_chains passes
    // over assign_changed and goes to assign_all. This works only if a write was counted since the
    // last run, as equal counters return earlier still.
    whole_.exec("DELETE FROM sync_state WHERE key = '" + std::string(store::kChainWordsThrough) +
                "'");
    auto whole = assign_chains(whole_.store());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(stats_text(*kept), stats_text(*whole));
    EXPECT_EQ(kept_.outcome(), whole_.outcome());
    // The next kept run starts from these word tables, so a difference is caught here, in the case
    // that caused it, even when the chains still agree. The ordered subquery gives both sides the
    // same sequence.
    EXPECT_EQ(kept_.scalar("SELECT group_concat(word || ' ' || message_rowid, ',') FROM "
                           "(SELECT * FROM chain_words ORDER BY word, message_rowid)"),
              whole_.scalar("SELECT group_concat(word || ' ' || message_rowid, ',') FROM "
                            "(SELECT * FROM chain_words ORDER BY word, message_rowid)"));
    EXPECT_EQ(kept_.scalar("SELECT group_concat(word || ' ' || uses, ',') FROM "
                           "(SELECT * FROM chain_word_counts ORDER BY word)"),
              whole_.scalar("SELECT group_concat(word || ' ' || uses, ',') FROM "
                            "(SELECT * FROM chain_word_counts ORDER BY word)"));
  }

  Copy kept_;
  Copy whole_;
  // Rows deleted from the kept copy's chain_words during its latest run.
  std::int64_t rewritten_ = 0;
};

// The cases run in order on the same two files, and later ones reuse earlier messages: new:a1 to
// new:a3 are changed, new:c gains recipients and then a reply, and new:d leads to the chain that
// is summarised.
TEST_F(KeptAssignmentTest, AFewWritesToALargeMailboxGiveTheChainsOfAWholeDerivation) {
  // The words that sit at the cap now, and one just below it.
  const auto at_cap =
      kept_.column("SELECT word FROM chain_word_counts WHERE uses BETWEEN 58 AND 61 ORDER BY word");
  // Two words are needed for word_at(i) and word_at(i + 1) to differ, as the index wraps round the
  // list. The list is read once, so later cases use the same words even after their counts have
  // moved.
  ASSERT_GE(at_cap.size(), 2u) << "the mailbox should hold words at the frequency cap";
  const auto word_at = [&](std::size_t i) { return at_cap[i % at_cap.size()]; };
  // A thread of several of the founder's own messages under topic keys: an answer from someone
  // gives it another party.
  const std::string founders_thread = kept_.scalar(
      "SELECT thread_id FROM messages GROUP BY thread_id "
      "HAVING COUNT(*) >= 3 AND SUM(direction = 'out') = COUNT(*) "
      "AND SUM(chain_id LIKE 'acct|topic:%') = COUNT(*) ORDER BY thread_id LIMIT 1");
  ASSERT_NE(founders_thread, "none") << "the mailbox should hold a thread of the founder's mail";
  // Overrides thread, sender and direction, which is why new:c can be built with empty ones.
  const auto sent = [](NewMessage m, std::string thread) {
    m.thread_id = std::move(thread);
    m.from_email = "founder@mycompany.com";
    m.direction = "out";
    return m;
  };
  // The fixed time in March is later than any mailbox message, so a fresh message comes last in
  // its chain unless a case sets received_at itself.
  const auto fresh = [&](std::string id, std::string thread, std::string subject,
                         std::string from) {
    NewMessage m;
    m.id = std::move(id);
    m.account = "acct";
    m.thread_id = std::move(thread);
    m.subject = std::move(subject);
    m.from_email = std::move(from);
    m.direction = "in";
    m.received_at = "2026-03-03T10:00:00.000Z";
    return m;
  };
  struct Case {
    std::string name;
    std::function<void(store::Store&)> write;
  };
  const std::vector<Case> cases = {
      {"new mail in known and new threads, pushing words over the cap",
       [&](store::Store& s) {
         std::vector<NewMessage> batch;
         for (int i = 0; i < 6; ++i) {
           batch.push_back(fresh("new:a" + std::to_string(i), "t" + std::to_string(i * 7),
                                 "Re: " + word_at(i) + " " + word_at(i + 1),
                                 "someone@dept.firm3.com"));
         }
         batch.push_back(fresh("new:b", "t-new", word_at(0) + " wzz9999", "x@gmail.com"));
         batch.push_back(sent(fresh("new:c", "", "wyy1 offer", ""), "t-sent-alone"));
         ASSERT_TRUE(upsert_message(s, batch));
       }},
      {"an earlier message joining a summarised thread",
       [&](store::Store& s) {
         auto m = fresh("new:d", "t3", "Re: " + word_at(1), "name3@dept.firm3.com");
         // The same instant as mailbox message 0, so nothing in the thread is older and the
         // message falls inside the span a summary already covers.
         m.received_at = "2026-01-01T00:00:00.000Z";
         ASSERT_TRUE(upsert_message(s, {m}));
       }},
      {"messages deleted, taking words back under the cap",
       [&](store::Store& s) { ASSERT_TRUE(delete_messages_with_prefix(s, "acct", "gone:1")); }},
      {"subjects, threads, senders and times changed",
       [&](store::Store& s) {
         // These ids exist since the first case, so they are changes, not additions. new:a1 stays
         // in t7 with a new subject and sender, new:a2 changes only its thread, and new:a3 stays
         // in t21 with a new subject, sender and time.
         std::vector<NewMessage> batch;
         auto a = fresh("new:a1", "t7", "Completely " + word_at(2), "name7@dept.firm7.com");
         auto b = fresh("new:a2", "t-moved", "Re: " + word_at(2) + " " + word_at(3),
                        "someone@dept.firm3.com");
         auto c = fresh("new:a3", "t21", "Re: " + word_at(3), "boss@other.org");
         c.received_at = "2026-03-04T00:00:00.000Z";
         batch = {a, b, c};
         ASSERT_TRUE(upsert_message(s, batch));
       }},
      {"the recipients of the founder's message alone in its thread",
       [&](store::Store& s) {
         // Must come before the reply in the next case: recipients name the correspondent only
         // while the thread holds nothing but the founder's mail.
         FetchedDetail detail;
         detail.id = "new:c";
         detail.to = {"Buyer <buyer@newcustomer.co.uk>"};
         detail.server_body_state = "available";
         detail.body = "text";
         ASSERT_TRUE(record_message_detail(s, detail));
       }},
      {"a reply to the founder's lone message from another party",
       [&](store::Store& s) {
         ASSERT_TRUE(upsert_message(
             s, {fresh("new:e", "t-sent-alone", "Re: wyy1 offer", "agent@broker.com")}));
       }},
      {"a first answer in a thread of the founder's own mail, moving all of it",
       [&](store::Store& s) {
         ASSERT_TRUE(upsert_message(
             s, {fresh("new:f", founders_thread, "Re: " + word_at(4), "reply@answering.org")}));
       }},
      {"a summary and an extraction mark written, then more mail",
       [&](store::Store& s) {
         auto lock = store::lock_store(s);
         ASSERT_TRUE(lock);
         ASSERT_TRUE((*lock)->exec(
             "UPDATE chains SET summary = 'new', summary_through_at = last_message_at, "
             "summarised_count = message_count - 1 WHERE id IN (SELECT chain_id FROM messages "
             "WHERE id = 'new:d')"));
         // The update goes straight to the table, so the write is counted by hand, on the same
         // hold of the lock; otherwise no run would be due.
         ASSERT_TRUE(count_chain_input_write(*lock));
       }},
  };
  // Taken before the cases as a fixed yardstick: a run may delete less than a twentieth of it, so
  // with 4000 entries fewer than 200.
  const auto entries = std::stoll(kept_.scalar("SELECT COUNT(*) FROM chain_words"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_both(c.write);
    // The kept run rewrote the words of the few messages written, not the mailbox's.
    EXPECT_LT(rewritten_ * 20, entries) << "the run derived every chain";
  }
}

// The words kept of the forgotten mail and the logs go with it; what the other mail keeps stays,
// and the next run derives every chain again.
TEST_F(KeptAssignmentTest, ForgettingAChainTakesItsKeptWordsAndTheLogsWithIt) {
  const std::string chain = kept_.scalar("SELECT chain_id FROM messages WHERE id = 'imap:1'");
  // Read before the forgetting, since afterwards the messages can no longer be looked up by this
  // chain.
  const std::string rowids =
      kept_.scalar("SELECT group_concat(rowid) FROM messages WHERE chain_id = '" + chain + "'");
  // Makes sure there is something to remove; otherwise the zero expected below would prove
  // nothing.
  ASSERT_GT(std::stoll(kept_.scalar("SELECT COUNT(*) FROM chain_words WHERE message_rowid IN (" +
                                    rowids + ")")),
            0);
  for (auto* copy : {&kept_, &whole_}) {
    // A new Mailbox for each copy restarts the seed, so both get the same message. No run follows
    // before forget_chain, so this write is still pending when the logs are checked.
    ASSERT_TRUE(upsert_message(copy->store(), {Mailbox().message(9001, 9001)}));
    ASSERT_TRUE(forget_chain(copy->store(), chain));
  }
  EXPECT_EQ(
      kept_.scalar("SELECT COUNT(*) FROM chain_words WHERE message_rowid IN (" + rowids + ")"),
      "0");
  EXPECT_EQ(kept_.scalar("SELECT COUNT(*) FROM chain_word_counts "
                         "WHERE word NOT IN (SELECT word FROM chain_words)"),
            "0");
  // Guards against passing by simply emptying the table.
  EXPECT_GT(std::stoll(kept_.scalar("SELECT COUNT(*) FROM chain_words")), 0);
  for (const char* log : {"chain_inputs_changed", "chains_changed"}) {
    EXPECT_EQ(kept_.scalar("SELECT COUNT(*) FROM " + std::string(log)), "0") << log;
  }
  EXPECT_EQ(kept_.scalar("SELECT COUNT(*) FROM sync_state WHERE key = '" +
                         std::string(store::kChainWordsThrough) + "'"),
            "0");
  // The empty write adds nothing; the call is there to run both assignments over the writes made
  // above and compare them.
  write_both([](store::Store&) {});
}

TEST_F(KeptAssignmentTest, ForgettingEverythingLeavesNothingKept) {
  for (auto* copy : {&kept_, &whole_}) ASSERT_TRUE(forget_everything(copy->store()));
  for (const char* table :
       {"chain_words", "chain_word_counts", "chain_inputs_changed", "chains_changed"}) {
    EXPECT_EQ(kept_.scalar("SELECT COUNT(*) FROM " + std::string(table)), "0") << table;
  }
  // One message on an emptied store: the assignment has to start again with no kept words, logs or
  // earlier chains.
  ASSERT_TRUE(upsert_message(kept_.store(), {Mailbox().message(1, 1)}));
  ASSERT_TRUE(upsert_message(whole_.store(), {Mailbox().message(1, 1)}));
  write_both([](store::Store&) {});
}

}  // namespace
}  // namespace kelm::index
