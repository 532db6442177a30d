/*
 * Checks how a log of decisions folds into one standing, how a deadline is judged against now, and
 * how stored texts read back into enums. The first tests call pure functions on hand-built values;
 * those on the Decisions fixture write rows into an index database and read them back through the
 * log, the walk and the single lookups, which must agree. Standings are compared as one line of
 * text from show, so a mismatch prints verdict, source, instant and flags together. The last tests
 * go through the ruling writers and check both the rows they leave and the errors they return.
 */
#include "ledger/obligations.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "ledger/rulings.h"
#include "support/index_fixture.h"

namespace kelm::ledger {
namespace {

using V = ObligationVerdict;
using S = DecisionSource;

// The note stays empty because a Standing carries none, so it cannot change what these logs fold
// to.
Decision decision(V verdict, S source, std::string at, bool housekeeping = false) {
  return Decision{.verdict = verdict,
                  .source = source,
                  .at = std::move(at),
                  .note = {},
                  .housekeeping = housekeeping};
}

// Flags appear only when set, so an expected text without "by-person" or "housekeeping" also
// asserts that the flag is false. An absent standing reads "none", which is distinct from a
// standing whose verdict is open.
std::string show(const std::optional<Standing>& standing) {
  if (!standing) return "none";
  return std::string(to_string(standing->verdict)) + " " +
         std::string(to_string(standing->source)) + " " + standing->at +
         (standing->settled_by_person ? " by-person" : "") +
         (standing->housekeeping ? " housekeeping" : "");
}

TEST(Standing, APersonsNewestRulingWinsAndTiesGoToTheLastAppended) {
  struct Case {
    std::string_view name;
    std::vector<Decision> log;
    std::string_view want;
  };
  // Several logs are built so that a simpler rule would give another answer. In the second, the
  // automated done is an hour newer, yet the person's open wins because a person's decision
  // narrows the choice to persons' decisions. In the fourth, taking the last row appended would
  // answer open, but the instant of March 2 beats that of March 1. In the last, a person's 08:00
  // ruling beats a 09:00 retirement and the housekeeping flag goes with the losing row.
  const Case cases[] = {
      {"empty log", {}, "none"},
      {"person open beats later automated done",
       {decision(V::kOpen, S::kPerson, "2026-03-01T09:00:00.000Z"),
        decision(V::kDone, S::kKelm, "2026-03-01T10:00:00.000Z")},
       "open person 2026-03-01T09:00:00.000Z by-person"},
      {"two person rulings at one instant",
       {decision(V::kDone, S::kPerson, "2026-03-01T09:00:00.000Z"),
        decision(V::kNotOwed, S::kPerson, "2026-03-01T09:00:00.000Z")},
       "not_owed person 2026-03-01T09:00:00.000Z by-person"},
      {"later append with an earlier instant loses",
       {decision(V::kDone, S::kKelm, "2026-03-02T09:00:00.000Z"),
        decision(V::kOpen, S::kKelm, "2026-03-01T09:00:00.000Z")},
       "done kelm 2026-03-02T09:00:00.000Z"},
      {"housekeeping retirement alone",
       {decision(V::kNotOwed, S::kKelm, "2026-03-01T09:00:00.000Z", true)},
       "not_owed kelm 2026-03-01T09:00:00.000Z housekeeping"},
      {"a shorter instant text is the smaller",
       {decision(V::kDone, S::kKelm, "2026-03-01T09:00:00.000Z"),
        decision(V::kOpen, S::kKelm, "2026-03-01T09:00:00")},
       "done kelm 2026-03-01T09:00:00.000Z"},
      {"person reopens a retirement",
       {decision(V::kNotOwed, S::kKelm, "2026-03-01T09:00:00.000Z", true),
        decision(V::kOpen, S::kPerson, "2026-03-01T08:00:00.000Z")},
       "open person 2026-03-01T08:00:00.000Z by-person"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(Standing::of(c.log)), c.want);
  }
}

// The limit counts whole days, so a deadline turns too old only once 121 full days have passed.
// From 2026-06-01T12:00 back to 2026-02-01T12:00 is 31 + 30 + 31 + 28 = 120 days, so noon on
// January 31 is exactly 121 days ago and one second later is still 120 whole days.
TEST(DueTrust, JudgesTheDeadlineAgainstNow) {
  const std::string now = "2026-06-01T12:00:00.000Z";
  struct Case {
    std::optional<std::string> due;
    DueTrust want;
  };
  // A deadline equal to now counts as ahead, and one millisecond earlier as passed. Text that is
  // not a timestamp gives the same answer as no deadline, while an instant with a numeric offset
  // instead of "Z" is still read.
  const Case cases[] = {
      {std::nullopt, DueTrust::kNone},
      {"next friday", DueTrust::kNone},
      {now, DueTrust::kAhead},
      {"2026-06-02T00:00:00.000Z", DueTrust::kAhead},
      {"2026-06-01T11:59:59.999Z", DueTrust::kPassed},
      // 120 days and 23 hours past
      {"2026-01-31T13:00:00.000Z", DueTrust::kPassed},
      // 120 days, 23:59:59 past is still passed; one second more is too old
      {"2026-01-31T12:00:01.000Z", DueTrust::kPassed},
      {"2026-01-31T12:00:00.000Z", DueTrust::kTooOld},
      {"2025-01-01T00:00:00+02:00", DueTrust::kTooOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due.value_or("null"));
    // Comparing the names rather than the enum values makes a failure print words such as "passed"
    // instead of a raw number.
    EXPECT_EQ(to_string(due_trust(c.due, now)), to_string(c.want));
  }
  // A deadline can only be judged against a readable now, so a well-formed due date still gives
  // none here.
  EXPECT_EQ(due_trust(std::string("2026-06-02T00:00:00.000Z"), "not a time"), DueTrust::kNone);
}

TEST(TextReaders, AcceptExactlyTheirFormsAndSynonyms) {
  struct Case {
    std::string_view text;
    std::string_view status, source, due;
  };
  auto status = [](std::string_view t) {
    auto v = parse_obligation_status(t);
    return v ? std::string(to_string(*v)) : std::string("none");
  };
  auto source = [](std::string_view t) {
    auto v = parse_decision_source(t);
    return v ? std::string(to_string(*v)) : std::string("none");
  };
  auto due = [](std::string_view t) {
    auto v = parse_due_source(t);
    return v ? std::string(to_string(*v)) : std::string("none");
  };
  // Every text goes through all three readers, so a row also checks that a word of one vocabulary
  // is refused by the other two. "completed" and "resolved" come back as "done" because the result
  // is printed through to_string, which knows only the written form.
  const Case cases[] = {
      {"open", "open", "none", "none"},           {"done", "done", "none", "none"},
      {"completed", "done", "none", "none"},      {"resolved", "done", "none", "none"},
      {"not owed", "not_owed", "none", "none"},   {"not_owed", "not_owed", "none", "none"},
      {"Done", "none", "none", "none"},           {" open", "none", "none", "none"},
      {"person", "none", "person", "none"},       {"kelm", "none", "kelm", "none"},
      {"Person", "none", "none", "none"},         {"explicit", "none", "none", "explicit"},
      {"month_end", "none", "none", "month_end"}, {"none", "none", "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(status(c.text), c.status);
    EXPECT_EQ(source(c.text), c.source);
    EXPECT_EQ(due(c.text), c.due);
  }
  EXPECT_EQ(parse_direction("inbound"), Direction::kIn);
  EXPECT_EQ(parse_direction("outbound"), Direction::kOut);
  EXPECT_EQ(parse_direction("Out"), std::nullopt);
}

// The strict parser refuses an odd text while the stored reader replaces it with a neutral value.
// A capital letter or a trailing space is enough: "Me" becomes shared rather than me, and "No"
// becomes unknown rather than no.
TEST(TextReaders, StoredWhoseMoveAndAddressedReadBackAsWrittenAndOddTextsAsNobodysSide) {
  for (auto ball : {BallInCourt::kMe, BallInCourt::kThem, BallInCourt::kShared}) {
    EXPECT_EQ(stored_ball_in_court(to_string(ball)), ball);
  }
  for (auto addressed : {Addressed::kDirectly, Addressed::kCopied, Addressed::kNo,
                         Addressed::kUnknown}) {
    EXPECT_EQ(stored_addressed(to_string(addressed)), addressed);
  }
  const struct {
    std::string_view text;
    BallInCourt ball;
    Addressed addressed;
  } odd[] = {
      {"", BallInCourt::kShared, Addressed::kUnknown},
      {"Me", BallInCourt::kShared, Addressed::kUnknown},
      {"them ", BallInCourt::kShared, Addressed::kUnknown},
      {"No", BallInCourt::kShared, Addressed::kUnknown},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ball_in_court(c.text), std::nullopt);
    EXPECT_EQ(stored_ball_in_court(c.text), c.ball);
    EXPECT_EQ(stored_addressed(c.text), c.addressed);
  }
}

// The word "unknown" is a direction of its own and reads as Direction::kUnknown, while an
// unrecognised word such as "sent" gives no direction at all. The two answers must stay distinct.
TEST(TextReaders, StoredDirectionsReadTheirWordsAndSynonymsAndNothingElse) {
  for (auto direction : {Direction::kIn, Direction::kOut, Direction::kDraft, Direction::kUnknown}) {
    EXPECT_EQ(stored_direction(to_string(direction)), direction);
  }
  const struct {
    std::optional<std::string_view> text;
    std::optional<Direction> want;
  } cases[] = {
      {"in", Direction::kIn},        {"inbound", Direction::kIn},  {"out", Direction::kOut},
      {"outbound", Direction::kOut}, {"draft", Direction::kDraft}, {"unknown", Direction::kUnknown},
      {std::nullopt, std::nullopt},  {"", std::nullopt},           {"In", std::nullopt},
      {"out ", std::nullopt},        {"sent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(stored_direction(c.text), c.want);
  }
}

// Writes rows with plain SQL instead of the ruling functions, so a test can store verdicts,
// sources and instants that those functions would not produce. Values are pasted between single
// quotes, so ids and texts passed in must not contain one.
class Decisions : public index::testing::IndexTest {
 protected:
  void obligation(std::string_view id) {
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
        "VALUES ('" +
        std::string(id) +
        "', 'acct', 'c1', 'send it', 'can you send it', 'm1', "
        "'a@b.co', 'me', 0.8, '2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z')");
  }
  void logged(std::string_view id, std::string_view verdict, std::string_view source,
              std::string_view at) {
    exec(
        "INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) "
        "VALUES ('" +
        std::string(id) + "', '" + std::string(verdict) + "', '" + std::string(source) +
        "', NULL, 0, '" + std::string(at) + "')");
  }
  // The instant set by set_test_now is not tied to a test object, so it is cleared here to keep
  // one test's clock from reaching the next.
  void TearDown() override { clear_test_now(); }
};

// Of three rows only the first survives: "someone" is no known source and "maybe" no known
// verdict. Both refused rows are newer than the first, so folding either of them would change the
// standing from done at 10:00.
TEST_F(Decisions, TheLogSkipsRowsNoReaderAcceptsAndReadsSynonyms) {
  obligation("o1");
  logged("o1", "completed", "kelm", "2026-03-01T10:00:00.000Z");
  logged("o1", "open", "someone", "2026-03-01T11:00:00.000Z");
  logged("o1", "maybe", "person", "2026-03-01T12:00:00.000Z");
  auto log = decision_log(store(), "o1");
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].verdict, V::kDone);
  auto standing = standing_of(store(), "o1");
  ASSERT_TRUE(standing);
  EXPECT_EQ(show(*standing), "done kelm 2026-03-01T10:00:00.000Z");
  // A person row that does not parse is not a ruling either.
  EXPECT_EQ(*may_rule_automatically(store(), "o1"), true);
}

// The walk over every log answers, for each obligation asked in id order, what folding its own
// log answers: appended out of time order, tied instants (the one appended last wins), rows no
// reader accepts, person rulings, an instant stored as a blob (which the log's order puts last);
// the logs of obligations not asked for, also between the ones asked, and a log whose obligation
// is gone are passed over; an id stored as a blob is looked up by its text. Each verdict is also
// the one its log gives read on its own.
TEST_F(Decisions, AWalkOfEveryLogMatchesEachObligationsOwnStanding) {
  for (const char* id : {"o1", "o2", "o25", "o3", "o4", "o5", "o6", "o8"}) obligation(id);
  exec("UPDATE obligations SET account = 'other' WHERE id IN ('o25', 'o6')");
  // This leaves an obligation whose id is the blob "o7", while its decision below is logged under
  // the text "o7". It can only be found by looking the id up by its text.
  exec("UPDATE obligations SET id = CAST('o7' AS BLOB) WHERE id = 'o8'");
  logged("o1", "done", "kelm", "2026-03-02T09:00:00.000Z");
  logged("o2", "open", "kelm", "2026-03-01T09:00:00.000Z");
  logged("o1", "open", "kelm", "2026-03-01T09:00:00.000Z");
  logged("o2", "done", "kelm", "2026-03-01T09:00:00.000Z");
  // SQLite sorts blobs after text, so this row comes last in o2's log although its date is the
  // earliest. A fold that simply took the last row would answer open instead of done.
  exec(
      "INSERT INTO obligation_decisions (obligation_id, verdict, source, housekeeping, at) "
      "VALUES ('o2', 'open', 'kelm', 0, CAST('2026-01-01T09:00:00.000Z' AS BLOB))");
  logged("o25", "done", "kelm", "2026-03-01T09:00:00.000Z");
  logged("o3", "not owed", "kelm", "2026-03-01T09:00:00.000Z");
  logged("o3", "open", "person", "2026-03-01T08:00:00.000Z");
  logged("o3", "done", "kelm", "2026-03-03T09:00:00.000Z");
  logged("o4", "maybe", "person", "2026-03-01T09:00:00.000Z");
  logged("o5", "done", "person", "2026-03-01T09:00:00.000Z");
  logged("o5", "open", "person", "2026-03-01T09:00:00.000Z");
  logged("o5", "done", "kelm", "2026-03-01T09:00:00.000Z");
  logged("o6", "done", "person", "2026-03-01T09:00:00.000Z");
  logged("o7", "not_owed", "person", "2026-03-01T09:00:00.000Z");
  logged("o0", "done", "person", "2026-03-01T09:00:00.000Z");  // its obligation is gone
  // The lock is held to the end of the test because both walks read under it. The calls below
  // therefore use the overloads that take a lock; those that take a store would try to lock it
  // again.
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock) << lock.error();
  auto walk = StandingWalk::begin(*lock);
  ASSERT_TRUE(walk) << walk.error();
  // A walk of the verdicts alone, beside it, reads no instant but where its storage class is text.
  auto verdicts = StandingWalk::begin(*lock, StandingWalk::Reads::kVerdict);
  ASSERT_TRUE(verdicts) << verdicts.error();
  struct Case {
    std::string id;
    bool text_id;
    std::string want;
  };
  // Text ids ascend as the walk requires, with gaps where it must skip the logs of o0, o25 and o6.
  // For o5 the two persons' rulings tie at 09:00 and the later appended open wins; the automated
  // done appended after them at the same instant does not count. o4 has a row but no readable one,
  // so it answers none just as o9 does without a row.
  const std::vector<Case> cases = {
      {"o1", true, "done kelm 2026-03-02T09:00:00.000Z"},
      {"o2", true, "done kelm 2026-03-01T09:00:00.000Z"},
      {"o3", true, "open person 2026-03-01T08:00:00.000Z by-person"},
      {"o4", true, "none"},
      {"o5", true, "open person 2026-03-01T09:00:00.000Z by-person"},
      {"o7", false, "not_owed person 2026-03-01T09:00:00.000Z by-person"},
      {"o9", true, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto folded = walk->next(c.id, c.text_id);
    ASSERT_TRUE(folded) << folded.error();
    // The view's instant lasts only until the walk's next answer, so it is copied into a Standing
    // that owns its text before anything else is compared.
    const std::optional<Standing> standing =
        *folded ? std::optional<Standing>((*folded)->standing()) : std::nullopt;
    EXPECT_EQ(show(standing), c.want);
    auto log = decision_log(*lock, c.id);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(show(Standing::of(*log)), show(standing));
    auto verdict = verdicts->next_verdict(c.id, c.text_id);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, standing ? std::optional(standing->verdict) : std::nullopt);
    // One log read on its own, out of the walk's order, gives the walk's verdict.
    auto alone = verdict_of(*lock, c.id);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(*alone, *verdict);
  }
}

// The person rules at 09:00 that the obligation is open, and the automated close comes an hour
// later. It reports success, yet the standing stays open, so source outweighs recency, and even an
// open verdict counts as a ruling that bars automatic ones.
TEST_F(Decisions, AnyPersonRulingStopsTheAssistantWhateverItsVerdict) {
  obligation("o1");
  EXPECT_EQ(*may_rule_automatically(store(), "o1"), true);
  EXPECT_EQ(*standing_of(store(), "o1"), std::nullopt);
  set_test_now(*parse_rfc3339("2026-03-01T09:00:00.000Z"));
  ASSERT_TRUE(rule_obligation(store(), "o1", V::kOpen, std::nullopt));
  set_test_now(*parse_rfc3339("2026-03-01T10:00:00.000Z"));
  ASSERT_TRUE(close_verified(store(), "o1", "Sent it over, thanks"));
  EXPECT_EQ(*may_rule_automatically(store(), "o1"), false);
  EXPECT_EQ(show(*standing_of(store(), "o1")), "open person 2026-03-01T09:00:00.000Z by-person");
}

TEST_F(Decisions, RulingsKeepTheirNoteAndRefuseAGoneObligation) {
  obligation("o1");
  ASSERT_TRUE(rule_obligation(store(), "o1", V::kDone, std::string()));
  ASSERT_TRUE(rule_obligation(store(), "o1", V::kDone, std::nullopt));
  ASSERT_TRUE(rule_obligation(store(), "o1", V::kNotOwed, std::string("code 482913 was theirs")));
  // COALESCE keeps an empty note apart from a missing one: the first ruling stores an empty text,
  // the second NULL. The third shows that a numeric code is replaced before the note is stored.
  // Ordering by rowid gives the order of appending, whatever the instants are.
  EXPECT_EQ(column("SELECT COALESCE(note, 'NULL') || '|' || source || '|' || housekeeping "
                   "FROM obligation_decisions ORDER BY rowid"),
            (std::vector<std::string>{"|person|0", "NULL|person|0",
                                      "code [code removed] was theirs|person|0"}));
  auto refused = rule_obligation(store(), "gone", V::kDone, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "that obligation is no longer in the ledger — refresh and rule again");
  // The refused ruling adds no row, so the count is still that of the three accepted ones.
  EXPECT_EQ(count("obligation_decisions"), 3);
}

TEST_F(Decisions, ADuplicateRetirementNamesTheKeptObligationAndIsHousekeeping) {
  obligation("a");
  obligation("b");
  // The first id is the one retired and the second the one kept. Swapping them would close the
  // wrong obligation, so the note is checked to name "b".
  ASSERT_TRUE(retire_duplicate(store(), "a", "b"));
  EXPECT_EQ(scalar("SELECT verdict || '|' || source || '|' || housekeeping || '|' || note "
                   "FROM obligation_decisions WHERE obligation_id = 'a'"),
            "not_owed|kelm|1|[duplicate] the same ask from the same sender arrived on another "
            "thread; it is kept open as b");
  auto standing = *standing_of(store(), "a");
  ASSERT_TRUE(standing);
  EXPECT_TRUE(standing->housekeeping);
}

TEST_F(Decisions, ReadsFailWithTheLockSentence) {
  // The exception has to leave the block while the lock is still held, since unwinding past a held
  // lock is what poisons it. The state lasts: the read and the ruling that follow both fail with
  // the same sentence.
  try {
    auto lock = store::lock_store(store());
    throw std::runtime_error("a holder failed hard");
  } catch (const std::runtime_error&) {
  }
  auto log = decision_log(store(), "o1");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), "index lock poisoned");
  auto ruled = rule_obligation(store(), "o1", V::kDone, std::nullopt);
  ASSERT_FALSE(ruled);
  EXPECT_EQ(ruled.error(), "index lock poisoned");
}

}  // namespace
}  // namespace kelm::ledger
