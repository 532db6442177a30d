/*
 * Checks how extracted asks end up as obligation rows and decision log entries, and how the side
 * that must move next is worked out. The ledger tests fix the clock, build candidates with one
 * helper, send them through upsert_obligations with another, then compare the returned counts with
 * rows and logs read back by SQL. Dates steer the outcomes: the clock decides what the age rule
 * retires, and the evidence message's date helps decide which of two matching asks stays open.
 * Table-driven tests that use the store share one database across their cases, so each case gets
 * its own chain id. The last test needs no store and calls owed_by_verdict directly.
 */
#include "ledger/upsert.h"

#include <gtest/gtest.h>

#include "core/obligation_key.h"
#include "core/time.h"
#include "index/records.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "ledger/whose_move.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

const std::vector<std::string> kUpsertOwners = {"me@founder.co"};
// Default evidence for ask(). It is long enough for asks on two chains to be matched as
// duplicates, so a test that wants its chains kept apart has to pass another quote.
constexpr std::string_view kQuote = "Could you please send me the signed contract by Friday?";

// Builds a candidate that the age rule leaves open under the clock from SetUp: the deadline of 6
// March lies ahead of 2 March. The verdict is not set here, so a test passing the result as judged
// sets it first; for found asks upsert_obligations uses open whatever the candidate carries.
ObligationCandidate ask(std::string message_id, std::string action = "Send the signed contract",
                        std::string quote = std::string(kQuote)) {
  ObligationCandidate c;
  c.action_text = std::move(action);
  c.evidence_quote = std::move(quote);
  c.evidence_message_id = std::move(message_id);
  c.owed_by = "me@founder.co";
  c.due_raw = "by Friday";
  c.due_at = "2026-03-06T17:00:00.000Z";
  c.due_at_source = DueSource::kWeekday;
  c.confidence = 0.9;
  c.addressed = Addressed::kDirectly;
  return c;
}

class Upsert : public index::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    at("2026-03-02T09:00:00.000Z");
    // One sender for the three messages, because duplicates are matched per sender. Their dates
    // give the order the duplicate tests rely on: m3 is nine days older than m1, and m2 is four
    // hours newer than m1.
    upsert({message("m1", "2026-03-01T08:00:00.000Z", "Contract", "client@acme.com"),
            message("m2", "2026-03-01T12:00:00.000Z", "Contract again", "client@acme.com"),
            message("m3", "2026-02-20T08:00:00.000Z", "Earlier contract", "client@acme.com")});
  }
  // The instant is set through a free function and outlives the fixture object, so it must be
  // cleared or later tests in the same process would run on it.
  void TearDown() override { clear_test_now(); }

  // The parse result is dereferenced unchecked, so the instant must be valid RFC 3339.
  // upsert_obligations reads the clock once per call, which gives everything one read() stores the
  // same timestamp.
  void at(std::string_view instant) { set_test_now(*parse_rfc3339(instant)); }

  // Passes an empty message list, so whose move it is rests on owed_by alone in these tests. A
  // failed call is reported with its error and then yields zero counts, which lets the test run on
  // instead of dereferencing an error.
  UpsertCounts read(std::string chain, const std::vector<ObligationCandidate>& found,
                    const std::vector<ObligationCandidate>& judged = {}) {
    auto counts =
        upsert_obligations(store(), {"acct", std::move(chain)}, found, judged, {}, kUpsertOwners);
    EXPECT_TRUE(counts) << counts.error();
    return counts.value_or(UpsertCounts{});
  }

  // Recomputes the key the ledger derives from chain and action. The ledger hashes the scrubbed
  // action, so this matches only for actions that hold no secret; the default action is the same
  // as in ask().
  static std::string id(std::string_view chain,
                        std::string_view action = "Send the signed contract") {
    return obligation_fingerprint(chain, action);
  }

  // Gives the decisions oldest first as verdict|source|housekeeping|note. Several decisions can
  // share one instant under a fixed clock, so rowid settles their order. A NULL note has to be
  // replaced, since in SQL joining text with NULL makes the whole line NULL.
  std::vector<std::string> log_of(const std::string& obligation) {
    return column(
        "SELECT verdict || '|' || source || '|' || housekeeping || '|' || "
        "COALESCE(note, 'NULL') FROM obligation_decisions WHERE obligation_id = '" +
        obligation + "' ORDER BY at, rowid");
  }
};

// Leaves out too_old, so the age tests check that count on its own.
std::string show(const UpsertCounts& c) {
  return "written " + std::to_string(c.written) + ", unchanged " + std::to_string(c.unchanged) +
         ", kept " + std::to_string(c.kept_by_person) + ", retired " +
         std::to_string(c.retired_as_duplicate) + ", duplicates " +
         std::to_string(c.duplicates_retired);
}

TEST_F(Upsert, ReadingTheSameAskTwiceRefreshesOneRow) {
  EXPECT_EQ(show(read("c1", {ask("m1")})),
            "written 1, unchanged 0, kept 0, retired 0, duplicates 0");
  at("2026-03-03T09:00:00.000Z");
  // Differs from the first reading in case and the final full stop, yet must give the same
  // fingerprint. The stored action keeps the first wording because the conflict clause does not
  // update it, while the quote is replaced.
  auto again = ask("m1", "send the signed contract.", "Please send the signed contract.");
  EXPECT_EQ(show(read("c1", {again})), "written 0, unchanged 1, kept 0, retired 0, duplicates 0");
  EXPECT_EQ(count("obligations"), 1);
  EXPECT_EQ(scalar("SELECT first_seen_at || ' ' || last_seen_at || ' ' || action_text || ' / ' || "
                   "evidence_quote FROM obligations"),
            "2026-03-02T09:00:00.000Z 2026-03-03T09:00:00.000Z Send the signed contract / "
            "Please send the signed contract.");
  // The standing was already open, so the second reading appends nothing, and the note still holds
  // the quote from the reading that made the decision.
  EXPECT_EQ(log_of(id("c1")), (std::vector<std::string>{"open|kelm|0|" + std::string(kQuote)}));
}

TEST_F(Upsert, TheNewestReadingReplacesTheDeadlineEvenWithNone) {
  read("c1", {ask("m1")});
  // Keeps the action and chain, hence the id, so this reading hits the conflict branch and must
  // overwrite the old deadline with NULL rather than keep it.
  auto undated = ask("m1");
  undated.due_raw.reset();
  undated.due_at.reset();
  undated.due_at_source = DueSource::kWeekday;  // a source without an instant is no deadline
  undated.addressed = Addressed::kCopied;
  undated.confidence = 0.4;
  read("c1", {undated});
  EXPECT_EQ(scalar("SELECT COALESCE(due_raw, 'NULL') || ' ' || COALESCE(due_at, 'NULL') || ' ' || "
                   "due_at_source || ' ' || addressed || ' ' || confidence FROM obligations"),
            "NULL NULL none copied 0.4");
}

TEST_F(Upsert, VerdictsAreWrittenOnlyWhenTheyChangeAndNeverOverAPerson) {
  // An empty optional skips its step. The log size is one for the first reading plus one per
  // change: open, done, open gives 3, while not owed read twice after open gives 2, because the
  // repeat is not appended.
  struct Case {
    std::string_view name;
    std::optional<ObligationVerdict> person;  // the founder's ruling after the first reading
    std::optional<ObligationVerdict> kelm;    // the assistant's second reading, as judged
    ObligationVerdict third;                  // the last reading's verdict
    std::string_view counts;                  // of the last reading
    std::size_t log_size;
    std::string_view standing;
  };
  const Case cases[] = {
      {"founder ruled done, read open again", ObligationVerdict::kDone, std::nullopt,
       ObligationVerdict::kOpen, "written 0, unchanged 0, kept 1, retired 0, duplicates 0", 2,
       "done"},
      {"assistant closed, read open again", std::nullopt, ObligationVerdict::kDone,
       ObligationVerdict::kOpen, "written 1, unchanged 0, kept 0, retired 0, duplicates 0", 3,
       "open"},
      {"judged done over the assistant's open", std::nullopt, std::nullopt,
       ObligationVerdict::kDone, "written 1, unchanged 0, kept 0, retired 0, duplicates 0", 2,
       "done"},
      {"judged not owed twice", std::nullopt, ObligationVerdict::kNotOwed,
       ObligationVerdict::kNotOwed, "written 0, unchanged 1, kept 0, retired 0, duplicates 0", 2,
       "not_owed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chain = "chain" + std::to_string(n++);
    // The previous case left the clock at 11:00, so it is set back before the first reading.
    at("2026-03-02T09:00:00.000Z");
    // A quote too short to make the cases' obligations the same ask across chains.
    read(chain, {ask("m1", "Send the signed contract", "Send it, signed.")});
    if (c.person) {
      ASSERT_TRUE(rule_obligation(store(), id(chain), *c.person, std::nullopt));
    }
    if (c.kelm) {
      at("2026-03-02T10:00:00.000Z");
      auto judged = ask("m1", "Send the signed contract", "Send it, signed.");
      judged.verdict = *c.kelm;
      read(chain, {}, {judged});
    }
    at("2026-03-02T11:00:00.000Z");
    auto last = ask("m1", "Send the signed contract", "Send the contract, signed.");
    last.verdict = c.third;
    // An open verdict goes in as found and another as judged, since found asks are written as open
    // and their own verdict is ignored.
    const auto counts =
        c.third == ObligationVerdict::kOpen ? read(chain, {last}) : read(chain, {}, {last});
    EXPECT_EQ(show(counts), c.counts);
    EXPECT_EQ(log_of(id(chain)).size(), c.log_size);
    // The outer dereference unwraps the result of the query; what remains is an optional, empty
    // when nothing has been decided yet.
    auto standing = *standing_of(store(), id(chain));
    ASSERT_TRUE(standing);
    EXPECT_EQ(to_string(standing->verdict), c.standing);
    // The row is refreshed whoever decided.
    EXPECT_EQ(scalar("SELECT evidence_quote FROM obligations WHERE id = '" + id(chain) + "'"),
              "Send the contract, signed.");
  }
}

// An ask the age sweep would retire today is stored already retired, with the sweep's note, so it
// is never listed as open; a current one stays open.
TEST_F(Upsert, AnAskTooOldToTrustIsStoredRetiredWithTheSweepsNote) {
  // Evidence 91 days old on 2 March: 31 days to 1 January, 31 to 1 February, 28 to 1 March and one
  // more. That is past the limit of 63.
  upsert({message("m4", "2025-12-01T08:00:00.000Z", "Old contract", "client@acme.com")});
  struct Case {
    std::string_view name;
    std::string last_message_at;  // of the conversation
    std::optional<std::string> due_at;
    std::string evidence;
    std::string_view log;  // the whole decision log afterwards
    std::uint64_t too_old;
  };
  const std::string asked = "open|kelm|0|" + std::string(kQuote);
  // With the clock at 2 March 09:00, a last message on 10 February is 20 days back and stays
  // within the 21-day limit, while 8 February is 22 days back and exceeds it. In the deadline case
  // the due time of 28 February falls after the last message of 27 February and before now, so
  // nobody has mentioned it since. The last two cases share the same old message; only the
  // deadline on 20 March keeps the second one open.
  const Case cases[] = {
      {"active yesterday, deadline ahead", "2026-03-01T12:00:00.000Z", "2026-03-06T17:00:00.000Z",
       "m1", asked, 0},
      {"quiet for 20 days", "2026-02-10T09:00:00.000Z", std::nullopt, "m1", asked, 0},
      {"quiet for 22 days", "2026-02-08T09:00:00.000Z", std::nullopt, "m1",
       "not_owed|kelm|1|[stale] the conversation has been silent for more than 21 days", 1},
      {"a deadline passed unmentioned", "2026-02-27T09:00:00.000Z", "2026-02-28T17:00:00.000Z",
       "m1", "not_owed|kelm|1|[stale] its deadline passed and the conversation has not mentioned it since",
       1},
      {"an ask 91 days old", "2026-03-01T12:00:00.000Z", std::nullopt, "m4",
       "not_owed|kelm|1|[stale] the ask itself is more than 63 days old and names no deadline still "
       "ahead",
       1},
      {"an old ask with a deadline still ahead", "2026-03-01T12:00:00.000Z",
       "2026-03-20T17:00:00.000Z", "m4", asked, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chain = "aged" + std::to_string(n++);
    // The age rule takes the conversation's silence from last_message_at in this row, so it has to
    // exist before the ask is read.
    exec("INSERT INTO chains (id, account, key, title, message_count, last_message_at) VALUES ('" +
         chain + "', 'acct', 'topic:" + chain + "', 'Contract', 1, '" + c.last_message_at + "')");
    auto candidate = ask(c.evidence);
    candidate.due_at = c.due_at;
    const auto counts = read(chain, {candidate});
    EXPECT_EQ(counts.too_old, c.too_old);
    // An ask retired by the age rule leaves upsert_one before the usual verdict is written, so
    // exactly one of the two counts is 1.
    EXPECT_EQ(counts.written, 1 - c.too_old);
    // Comparing the whole log shows that a retired ask has no open entry before its retirement, so
    // it was not listed as open in between.
    EXPECT_EQ(log_of(id(chain)), (std::vector<std::string>{std::string(c.log)}));
  }
}

// Reading a retired ask again keeps it retired, and a founder who reopened one keeps it open.
TEST_F(Upsert, ReadingAnOldAskAgainNeitherReopensItNorOverrulesTheFounder) {
  // Silent since 2 January, 59 days before the test's clock, so the age rule applies to all three
  // readings below.
  exec("INSERT INTO chains (id, account, key, title, message_count, last_message_at) VALUES "
       "('quiet', 'acct', 'topic:quiet', 'Contract', 1, '2026-01-02T09:00:00.000Z')");
  const std::string silent =
      "not_owed|kelm|1|[stale] the conversation has been silent for more than 21 days";
  EXPECT_EQ(read("quiet", {ask("m1")}).too_old, 1u);
  at("2026-03-02T10:00:00.000Z");
  // The assistant's own retirement already stands, so stale_outcome reports the ask as settled: it
  // counts as unchanged and no second retirement is appended.
  const auto again = read("quiet", {ask("m1")});
  EXPECT_EQ(show(again), "written 0, unchanged 1, kept 0, retired 0, duplicates 0");
  EXPECT_EQ(again.too_old, 0u);
  EXPECT_EQ(log_of(id("quiet")), (std::vector<std::string>{silent}));

  ASSERT_TRUE(rule_obligation(store(), id("quiet"), ObligationVerdict::kOpen, std::nullopt));
  at("2026-03-02T11:00:00.000Z");
  // A person's standing makes stale_outcome treat the ask as current despite the silence. The
  // check for automatic rulings then stops the write, so the reading counts as kept by a person
  // and the log holds just the retirement and the founder's ruling.
  const auto ruled = read("quiet", {ask("m1")});
  EXPECT_EQ(show(ruled), "written 0, unchanged 0, kept 1, retired 0, duplicates 0");
  EXPECT_EQ(ruled.too_old, 0u);
  auto standing = *standing_of(store(), id("quiet"));
  ASSERT_TRUE(standing);
  EXPECT_EQ(to_string(standing->verdict), "open");
  EXPECT_EQ(log_of(id("quiet")).size(), 2u);
}

TEST_F(Upsert, TheSameAskOnAnotherThreadIsRetiredInFavourOfTheKeeper) {
  struct Case {
    std::string_view name;
    std::string first_message, second_message;
    bool first_promoted;
    std::string_view counts;  // of the second reading
    bool first_kept;
  };
  // In the first case the second ask wins, so it is written and the first is retired as its
  // duplicate. In the other two it loses and is retired at once, which counts under retired and
  // not under written.
  const Case cases[] = {
      {"the newer evidence is kept", "m1", "m2", false,
       "written 1, unchanged 0, kept 0, retired 0, duplicates 1", false},
      {"older evidence arriving later is the duplicate", "m1", "m3", false,
       "written 0, unchanged 0, kept 0, retired 1, duplicates 0", true},
      {"a promoted obligation is kept whatever arrived later", "m1", "m2", true,
       "written 0, unchanged 0, kept 0, retired 1, duplicates 0", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = "first" + std::to_string(n);
    const std::string second = "second" + std::to_string(n++);
    at("2026-03-02T09:00:00.000Z");
    read(first, {ask(c.first_message)});
    if (c.first_promoted) {
      // Sets the promotion directly in the row, since the duplicate search must prefer a promoted
      // obligation even over newer evidence.
      exec("UPDATE obligations SET promoted_task_id = 'task-" + first + "' WHERE id = '" +
           id(first) + "'");
    }
    at("2026-03-02T10:00:00.000Z");
    EXPECT_EQ(show(read(second, {ask(c.second_message)})), c.counts);
    const std::string kept = c.first_kept ? id(first) : id(second);
    const std::string retired = c.first_kept ? id(second) : id(first);
    // Takes the last entry because the first ask, when it loses, already has an open decision
    // before the retirement.
    EXPECT_EQ(log_of(retired).back(),
              "not_owed|kelm|1|[duplicate] the same ask from the same sender arrived on another "
              "thread; it is kept open as " +
                  kept);
    EXPECT_TRUE(is_open(*standing_of(store(), kept)));
    // Both outcomes lead to 10:00 by different routes: a second ask that wins is stamped when its
    // row is written, while a first ask that wins is stamped by touch().
    EXPECT_EQ(scalar("SELECT last_seen_at FROM obligations WHERE id = '" + kept + "'"),
              "2026-03-02T10:00:00.000Z");
    // Closed asks take no part in later readings.
    exec(
        "INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) "
        "SELECT id, 'done', 'kelm', 0, '2026-03-02T10:30:00.000Z' FROM obligations "
        "WHERE id IN ('" +
        id(first) + "', '" + id(second) + "')");
  }
}

// One batch searches for duplicates against what its own earlier candidates wrote: the same asks
// read in one call and read one call each end with the same counts and the same logs.
TEST_F(Upsert, ABatchFindsTheDuplicatesItWritesItself) {
  struct Candidate {
    std::string message;
    std::string action;
  };
  // Older evidence first, then newer, then an ask that loses to the newest; the last one is
  // judged done after the batch retired it.
  const Candidate found[] = {{"m3", "Send the signed contract"},
                             {"m1", "Send the signed contract to Dana"},
                             {"m2", "Send the signed contract to Dana Reed"},
                             {"m1", "Send the signed contract to Reed"}};
  const Candidate judged = {"m1", "Send the signed contract to Dana"};
  auto candidates = [&](std::string_view quote) {
    std::vector<ObligationCandidate> asks;
    for (const auto& c : found) asks.push_back(ask(c.message, c.action, std::string(quote)));
    auto done = ask(judged.message, judged.action, std::string(quote));
    done.verdict = ObligationVerdict::kDone;
    return std::make_pair(asks, std::vector<ObligationCandidate>{done});
  };
  // Notes are left out because they differ between the chains: open decisions carry the quote and
  // retirements name the kept id. The inner query fixes the order before the entries are joined.
  auto logs = [&](std::string_view chain) {
    std::vector<std::string> out;
    for (const auto& c : found) {
      out.push_back(scalar(
          "SELECT group_concat(verdict || '|' || source || '|' || housekeeping, ' ') FROM "
          "(SELECT * FROM obligation_decisions WHERE obligation_id = '" +
          id(chain, c.action) + "' ORDER BY at, rowid)"));
    }
    return out;
  };
  // Each chain has its own quote, so that the two readings never meet.
  const auto [batch_found, batch_judged] =
      candidates("Could you please send me the signed contract by Friday for the board?");
  const UpsertCounts batch = read("batch", batch_found, batch_judged);
  EXPECT_EQ(show(batch), "written 4, unchanged 0, kept 0, retired 1, duplicates 2");

  const auto [single_found, single_judged] =
      candidates("Could you please send me the signed contract by Monday for the lawyers?");
  UpsertCounts singles;
  for (const auto& one : single_found) {
    const auto c = read("single", {one});
    singles.written += c.written;
    singles.unchanged += c.unchanged;
    singles.kept_by_person += c.kept_by_person;
    singles.retired_as_duplicate += c.retired_as_duplicate;
    singles.duplicates_retired += c.duplicates_retired;
  }
  // Runs last because upsert_obligations handles the found asks before the judged ones, and the
  // two ways of reading must meet the same state.
  const auto last = read("single", {}, single_judged);
  singles.written += last.written;
  EXPECT_EQ(show(singles), show(batch));
  EXPECT_EQ(logs("single"), logs("batch"));
  EXPECT_EQ(logs("batch"), (std::vector<std::string>{"open|kelm|0 not_owed|kelm|1",
                                                     "open|kelm|0 not_owed|kelm|1 done|kelm|0",
                                                     "open|kelm|0", "not_owed|kelm|1"}));
}

TEST_F(Upsert, SecretsAreKeptOutOfTheRowAndTheNote) {
  read("c1",
       {ask("m1", "Confirm the login", "Your one-time code is 482913 and password: hunter2")});
  const std::string scrubbed = "Your one-time code is [code removed] and password: [code removed]";
  // Row and note are both filled from the quote scrubbed once at the start of upsert_one, so
  // neither is given the raw text.
  EXPECT_EQ(scalar("SELECT evidence_quote FROM obligations"), scrubbed);
  EXPECT_EQ(scalar("SELECT note FROM obligation_decisions"), scrubbed);
}

TEST_F(Upsert, WhoseMoveComesFromTheOwedByAndTheTraffic) {
  auto other = ask("m1");
  // The address sits inside a display name and must still be recognised as someone other than the
  // founder.
  other.owed_by = "Client <client@acme.com>";
  read("c1", {ask("m1")});
  read("c2", {other});
  EXPECT_EQ(scalar("SELECT ball_in_court FROM obligations WHERE chain_id = 'c1'"), "me");
  EXPECT_EQ(scalar("SELECT ball_in_court FROM obligations WHERE chain_id = 'c2'"), "them");
}

TEST_F(Upsert, TheFirstFailureEndsTheCallWithItsSentence) {
  // The exception unwinds the stack while the store lock is held, which leaves the lock poisoned;
  // catching it lets the test go on to the next attempt to take the lock.
  try {
    auto lock = store::lock_store(store());
    throw std::runtime_error("a holder failed hard");
  } catch (const std::runtime_error&) {
  }
  // Called directly because read() expects success. The error text must arrive unchanged from the
  // lock.
  auto counts = upsert_obligations(store(), {"acct", "c1"}, {ask("m1")}, {}, {}, kUpsertOwners);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "index lock poisoned");
}

// Without a direction, the sender decides whether a message counts as the founder's.
index::TriageMessage triage(std::string id, std::string at, std::string from,
                            std::optional<std::string> direction = std::nullopt) {
  index::TriageMessage m;
  m.id = std::move(id);
  m.received_at = std::move(at);
  m.from_email = std::move(from);
  m.direction = std::move(direction);
  return m;
}

TEST(OwedByVerdict, NamesTheSideOrFollowsWhoWroteLast) {
  const auto evidence = triage("e", "2026-03-01T09:00:00.000Z", "client@acme.com", "in");
  const auto later_in = triage("i", "2026-03-01T10:00:00.000Z", "client@acme.com", "in");
  const auto later_out = triage("o", "2026-03-01T11:00:00.000Z", "me@founder.co", "out");
  // Sent at the same instant as later_in and from an address that is not the founder's, so it
  // counts as a reply through its direction alone.
  const auto same_out = triage("s", "2026-03-01T10:00:00.000Z", "whoever@x.com", "out");
  const auto draft = triage("d", "2026-03-01T12:00:00.000Z", "me@founder.co", "draft");
  const auto undirected_mine = triage("u", "2026-03-01T11:00:00.000Z", " Me@Founder.co ");
  struct Case {
    std::string_view name;
    std::string owed_by;
    std::string evidence_id;
    std::vector<index::TriageMessage> messages;
    BallInCourt want;
  };
  // An address in owed_by settles the side whatever the traffic. Otherwise the newest message
  // after the evidence decides: inbound at 10:00 means the founder must move, and a reply at 11:00
  // hands the move back. A tie at 10:00, or nothing later, is shared. The draft at 12:00 is the
  // newest but is skipped, so the 10:00 message still decides.
  const Case cases[] = {
      {"founder's plus-tagged address", "ME+deals@founder.co", "e", {evidence}, BallInCourt::kMe},
      {"someone else's address", "bob@acme.com", "e", {evidence, later_out}, BallInCourt::kThem},
      {"no later message", "the client", "e", {evidence}, BallInCourt::kShared},
      {"a later inbound message", "the client", "e", {evidence, later_in}, BallInCourt::kMe},
      {"the founder replied last",
       "the client",
       "e",
       {evidence, later_in, later_out},
       BallInCourt::kThem},
      {"reply and inbound at one instant",
       "",
       "e",
       {evidence, later_in, same_out},
       BallInCourt::kShared},
      {"a draft counts for nobody", "", "e", {evidence, later_in, draft}, BallInCourt::kMe},
      {"no direction, the founder's sender",
       "",
       "e",
       {evidence, undirected_mine},
       BallInCourt::kThem},
      {"unknown evidence: every message is later", "", "zzz", {evidence}, BallInCourt::kMe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(owed_by_verdict(c.owed_by, c.evidence_id, c.messages, kUpsertOwners)),
              to_string(c.want));
  }
}

}  // namespace
}  // namespace kelm::ledger
