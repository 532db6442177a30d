/*
 * Checks how eras are loaded, listed, ruled on and linked to conversations, and which chains are
 * offered for placing in one. Rows go in as raw SQL through the fixture's helpers, the functions
 * under test read or write the same store, and the results are compared as text. Ages and ruling
 * times hang on one fixed instant, so expected wording such as "2 days ago" does not depend on the
 * clock. Several tests add rows of a second account to show that nothing crosses between accounts.
 */
#include "brief/eras.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_store.h"

namespace kelm::brief {
namespace {

using store::fixture::TestStore;

class Eras : public TestStore {
 protected:
  // Expected ages count back from this noon: 2026-03-01T12:00:00Z is exactly 30 days earlier and
  // still current, one second before that is not. Changing it changes most expected texts below.
  TimePoint now_ = *parse_rfc3339("2026-03-31T12:00:00.000Z");

  // The id is pasted between SQL quotes, so it must hold no quote itself. It also forms the title,
  // which is why an era without a rename shows as "title a".
  void era(std::string_view id, std::string_view account = "acc") {
    exec(fmt::format("INSERT INTO eras (id, account, kind, subject, title, created_at) "
                     "VALUES ('{0}', '{1}', 'project', 'subject {0}', 'title {0}', '2026-01-01T00:00:00.000Z')",
                     id, account));
  }
  // `first` and `last` are pasted in bare, so callers pass SQL literals:
  // "'2026-03-01T09:00:00.000Z'" with its own quotes, or "NULL". `account` is the chain's alone;
  // the evidence row links it to the era whatever account that era has, which lets tests build
  // links across accounts.
  void chain(std::string_view era_id, std::string_view chain_id, std::string_view first, std::string_view last,
             std::string_view account = "acc") {
    exec(fmt::format("INSERT INTO chains (id, account, key, first_message_at, last_message_at) "
                     "VALUES ('{0}', '{1}', '{0}', {2}, {3});"
                     "INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES ('{0}', '{4}', 'x')",
                     chain_id, account, first, last, era_id));
  }
  // `note` is a bare SQL literal too. The seconds of `at` are the number of decisions already
  // stored, for any era, so the first ruling falls at :00, the second at :01, and call order is
  // time order. That holds for 60 rulings in a test; the next would write second 60.
  void ruling(std::string_view era_id, std::string_view verdict, std::string_view note,
              std::string_view source = "person") {
    exec(fmt::format("INSERT INTO era_decisions (era_id, verdict, source, note, at) "
                     "VALUES ('{}', '{}', '{}', {}, printf('2026-03-01T00:00:%02d.000Z', (SELECT count(*) FROM era_decisions)))",
                     era_id, verdict, source, note));
  }

  // Flattens an era to one line so a mismatch shows these fields together; "-" stands for an
  // absent date. Id and kind are not in it, so the caller puts the id in front.
  static std::string show(const Era& e) {
    return fmt::format("{} | {} | {} | {} | {} | {} | {} | {}", e.title, to_string(e.status), to_string(e.truth),
                       e.started_at.value_or("-"), e.latest_at.value_or("-"), e.ended_at.value_or("-"),
                       e.conversations, e.why);
  }
};

TEST_F(Eras, KindsReadBackAsStoredAndAWordNoWriterStoresReadsAsATheme) {
  const struct {
    std::string_view stored;
    EraKind kind;
    std::string_view word;  // what is written back: stored and sent
  } cases[] = {
      {"project", EraKind::kProject, "project"}, {"person", EraKind::kPerson, "person"},
      {"theme", EraKind::kTheme, "theme"},       {"Project", EraKind::kTheme, "theme"},
      {"company", EraKind::kTheme, "theme"},     {"", EraKind::kTheme, "theme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The table must hold just this case's row: the UPDATE below has no WHERE, and exactly one era
    // is expected back.
    exec("DELETE FROM eras");
    era("k");
    exec(fmt::format("UPDATE eras SET kind = '{}'", c.stored));
    auto eras = load_eras(store(), "acc", now_);
    ASSERT_TRUE(eras) << eras.error();
    ASSERT_EQ(eras->size(), 1u);
    EXPECT_EQ(eras->front().kind, c.kind);
    EXPECT_EQ(to_string(eras->front().kind), c.word);
    EXPECT_EQ(parse_era_kind(c.word), c.kind);
  }
  // Loading falls back to a theme, but the parser answers none for the same word, so its caller
  // can tell an unknown kind from a real theme.
  EXPECT_EQ(parse_era_kind("Project"), std::nullopt);
}

TEST_F(Eras, DeriveDatesStatusTruthAndTitleAndListInOrder) {
  // Loaded in id order; listed current (newest first), historical, unknown, rejected left out.
  era("a");  // ended, but its latest message was yesterday
  chain("a", "ca", "'2026-02-01T10:00:00.000Z'", "'2026-03-30T11:00:00.000Z'");
  // The last message, 25 hours before now_, would make the era current by itself. The ruling wins,
  // even though that message came after the stated end.
  ruling("a", "ended", "'2026-03-01T23:59:59Z'");
  era("b");  // no conversations
  era("c");  // latest message exactly 30 days old; a rename, then a blank rename back
  chain("c", "cc1", "'2026-01-05T08:00:00.000Z'", "'2026-02-01T00:00:00.000Z'");
  // The unreadable first date is passed over, so the start comes from cc1 while the latest message
  // comes from here. Both chains still count as conversations.
  chain("c", "cc2", "'garbage'", "'2026-03-01T12:00:00.000Z'");
  ruling("c", "renamed", "'Launch'");
  // A blank name brings back the stored title, "title c", not the earlier "Launch". Renaming
  // leaves the truth at inferred.
  ruling("c", "renamed", "'   '");
  era("d");  // one second too old
  chain("d", "cd", "NULL", "'2026-03-01T11:59:59.000Z'");
  era("e");  // rejected, then confirmed and renamed; the pass's own verdicts change nothing
  // The date without a time gives no start, hence "-" in the expected line. The latest message
  // lies in the future and reads as today.
  chain("e", "ce", "'2026-03-31'", "'2026-04-02T00:00:00.000Z'");
  ruling("e", "inferred", "NULL", "kelm");
  ruling("e", "rejected", "NULL");
  ruling("e", "confirmed", "NULL");
  ruling("e", "renamed", "'Hiring'");
  ruling("e", "rejected", "NULL", "kelm");
  era("f");  // rejected; its only conversation lies in another namespace
  // The evidence row exists, but the chain's account differs from the era's, so it adds neither
  // dates nor to the count, and the status stays unknown.
  chain("f", "cf", "'2026-03-30T00:00:00.000Z'", "'2026-03-30T00:00:00.000Z'", "other");
  ruling("f", "rejected", "NULL");
  era("g");  // ended, then reopened: its dates speak again
  chain("g", "cg", "'2026-03-20T00:00:00.000Z'", "'2026-03-29T09:00:00.000Z'");
  ruling("g", "ended", "'2026-03-25T23:59:59Z'");
  ruling("g", "reopened", "NULL");
  era("z", "other");

  // Loading keeps the rejected f, which the listing further down drops; z belongs to another
  // account and appears in neither.
  auto loaded = load_eras(store(), "acc", now_);
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> shown;
  for (const Era& e : *loaded) shown.push_back(e.id + ": " + show(e));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "a: title a | historical | inferred | 2026-02-01T10:00:00.000Z | 2026-03-30T11:00:00.000Z | "
                       "2026-03-01T23:59:59Z | 1 | you marked it ended on 2026-03-01",
                       "b: title b | unknown | inferred | - | - | - | 0 | none of its conversations carries a usable date",
                       "c: title c | current | inferred | 2026-01-05T08:00:00.000Z | 2026-03-01T12:00:00.000Z | - | 2 | "
                       "its latest message was 30 days ago",
                       "d: title d | historical | inferred | - | 2026-03-01T11:59:59.000Z | - | 1 | "
                       "nothing since 2026-03-01, more than 30 days ago",
                       "e: Hiring | current | confirmed | - | 2026-04-02T00:00:00.000Z | - | 1 | "
                       "its latest message was today",
                       "f: title f | unknown | rejected | - | - | - | 0 | none of its conversations carries a usable date",
                       "g: title g | current | inferred | 2026-03-20T00:00:00.000Z | 2026-03-29T09:00:00.000Z | - | 1 | "
                       "its latest message was 2 days ago",
                   }));

  // Current eras come by latest message: e (2 April), g (29 March), c (1 March). Then historical a
  // (30 March) before d (1 March), though a's message is newer than c's, and b last with no date.
  auto listed = list_eras(store(), "acc", now_);
  ASSERT_TRUE(listed) << listed.error();
  std::string order;
  for (const Era& e : *listed) order += e.id;
  EXPECT_EQ(order, "egcadb");
}

TEST_F(Eras, LatestMessageYesterdayAndTheDateOfTextsThatCannotBeCut) {
  era("y");
  chain("y", "cy", "'2026-03-01T00:00:00.000Z'", "'2026-03-30T11:00:00.000Z'");
  auto loaded = load_eras(store(), "acc", now_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().why, "its latest message was yesterday");
  EXPECT_EQ(date_part("2026-03-01"), "2026-03-01");
  EXPECT_EQ(date_part("2026-03-01T00:00Z"), "2026-03-01");
  // The two bytes of é are the tenth and eleventh, so keeping ten bytes would leave half a
  // character. The text comes back whole instead.
  EXPECT_EQ(date_part("2026-03-0\xC3\xA9x"), "2026-03-0\xC3\xA9x");  // the cut would split é
}

// Every case runs against the same store, so rulings pile up and each check compares with the
// count taken just before it.
TEST_F(Eras, RulingsAreRefusedOrAppendedWithTheirNormalisedNotes) {
  era("a");
  chain("a", "ca", "'2026-03-01T09:00:00.000Z'", "'2026-03-30T08:00:00.000Z'");
  era("b");  // no conversations: an end without a note is the ruling's own instant
  era("o", "other");
  const std::string long_name(200, 'n');
  struct Case {
    std::string_view era;
    std::string_view action;
    std::optional<std::string> note;
    std::string want;  // the refusal, or the stored verdict and note
  };
  // The era is looked up before the action is judged, so "dance" on zzz reports the era. A plain
  // end date becomes the last second of that day; a full instant is turned into UTC without its
  // fraction, so 10:30:15.750+02:00 gives 08:30:15Z. With no note, or a blank one, the end is the
  // era's latest message as stored. A name of 200 letters is cut to 120.
  const Case cases[] = {
      {"zzz", "confirm", std::nullopt, "no such era in this mailbox"},
      {"zzz", "dance", std::nullopt, "no such era in this mailbox"},
      {"o", "confirm", std::nullopt, "no such era in this mailbox"},
      {"a", "Confirm", std::nullopt, "not a ruling: Confirm"},
      {"a", "rename", "   ", "a new name is needed"},
      {"a", "rename", std::nullopt, "a new name is needed"},
      {"a", "end", "next week", "an end date reads YYYY-MM-DD"},
      {"a", "end", "2025-3-4", "an end date reads YYYY-MM-DD"},
      {"a", "end", "2025-02-30", "an end date reads YYYY-MM-DD"},
      {"a", "confirm", "ignored", "confirmed NULL"},
      {"a", "confirm", std::nullopt, "confirmed NULL"},
      {"a", "reject", std::nullopt, "rejected NULL"},
      {"a", "reopen", "x", "reopened NULL"},
      {"a", "rename", "  Seed round  ", "renamed Seed round"},
      {"a", "rename", long_name, "renamed " + long_name.substr(0, 120)},
      {"a", "end", " 2025-05-01 ", "ended 2025-05-01T23:59:59Z"},
      {"a", "end", "2025-05-01T10:30:15.750+02:00", "ended 2025-05-01T08:30:15Z"},
      {"a", "end", std::nullopt, "ended 2026-03-30T08:00:00.000Z"},
      {"a", "end", "  ", "ended 2026-03-30T08:00:00.000Z"},
      {"b", "end", std::nullopt, "ended 2026-03-31T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.note.value_or("(none)"));
    const auto before = count("era_decisions");
    auto ruled = rule_era(store(), "acc", c.era, c.action, c.note, now_);
    // No flag says which outcome a case expects: a wrong refusal fails on its text here, and a
    // wrong acceptance fails on the stored row below. A refusal must leave the table as it was.
    if (!ruled) {
      EXPECT_EQ(ruled.error(), c.want);
      EXPECT_EQ(count("era_decisions"), before);
      continue;
    }
    ASSERT_EQ(count("era_decisions"), before + 1);
    // The newest row is found by rowid because these rulings share the same `at`, taken from now_.
    EXPECT_EQ(scalar("SELECT verdict || ' ' || coalesce(note, 'NULL') || ' ' || source || ' ' || at "
                     "FROM era_decisions ORDER BY rowid DESC LIMIT 1"),
              c.want + " person 2026-03-31T12:00:00.000Z");
  }
}

// The end defaults to the instant of the latest message, so the two are equal. The era must still
// read as ended, though a message 28 hours old would otherwise make it current.
TEST_F(Eras, AnEraEndedWithoutANoteOnYesterdaysMessageReadsHistorical) {
  era("a");
  chain("a", "ca", "'2026-03-01T09:00:00.000Z'", "'2026-03-30T08:00:00.000Z'");
  ASSERT_TRUE(rule_era(store(), "acc", "a", "end", std::nullopt, now_));
  auto listed = list_eras(store(), "acc", now_);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().ended_at, "2026-03-30T08:00:00.000Z");
  EXPECT_EQ(to_string(listed->front().status), "historical");
  EXPECT_EQ(listed->front().why, "you marked it ended on 2026-03-30");
}

TEST_F(Eras, ConversationsOfAnEraAreThoseOfItsOwnNamespaceNewestFirst) {
  era("a");
  chain("a", "c1", "'2026-03-01T09:00:00.000Z'", "'2026-03-02T08:00:00.000Z'");
  chain("a", "c2", "'2026-03-03T09:00:00.000Z'", "'2026-03-09T08:00:00.000Z'");
  chain("a", "c3", "NULL", "'2026-03-20T08:00:00.000Z'", "other");
  era("o", "other");
  chain("o", "c4", "NULL", "'2026-03-20T08:00:00.000Z'", "other");
  // A failure becomes text that matches no expected value, and the empty vector keeps the loop
  // from reading a result that is not there.
  const auto ids = [&](std::string_view account, std::string_view era_id) {
    auto found = era_conversations(store(), account, era_id);
    std::string out = found ? "" : "error: " + found.error();
    for (const auto& c : found ? *found : std::vector<EraConversation>{}) out += c.chain_id + " ";
    return out;
  };
  EXPECT_EQ(ids("acc", "a"), "c2 c1 ");
  // An era of another account gives an empty list, not an error, just like an id that does not
  // exist.
  EXPECT_EQ(ids("acc", "o"), "");
  EXPECT_EQ(ids("other", "o"), "c4 ");
  EXPECT_EQ(ids("acc", "missing"), "");
}

class EraCandidates : public Eras {
 protected:
  // `summary` and `through` are bare SQL literals, while `last` and `subject` are quoted here. The
  // message row carries the subject, which is what sets rehearsal chains apart below, since the
  // chain titles all follow one pattern.
  void summarised(std::string_view id, std::string_view last, std::string_view summary,
                  std::string_view through, std::string_view subject = "Plan") {
    exec(fmt::format("INSERT INTO chains (id, account, key, title, last_message_at, summary, summary_through_at) "
                     "VALUES ('{0}', 'acc', '{0}', 'T {0}', '{1}', {2}, {3});"
                     "INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, received_at, first_seen_at) "
                     "VALUES ('m{0}', 'acc', 't{0}', '{0}', '{4}', 'a@b.co', '{1}', '{1}')",
                     id, last, summary, through, subject));
  }
  std::string offered(std::size_t limit) {
    auto found = era_candidates(store(), "acc", limit);
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& c : *found) out += c.chain_id + " ";
    return out;
  }
};

TEST_F(EraCandidates, SummarisedUnplacedChainsComeBackOnlyWhenTheirSummaryMoves) {
  summarised("s1", "2026-03-05T00:00:00.000Z", "'Talks with Ann'", "'2026-03-05T00:00:00.000Z'");
  summarised("s2", "2026-03-04T00:00:00.000Z", "'   '", "NULL");        // blank summary
  summarised("s3", "2026-03-03T00:00:00.000Z", "NULL", "NULL");         // no summary
  // Both the chain's mark and the considered one are NULL. They must count as equal, which a plain
  // SQL `=` would not give, or s4 would be offered again and again.
  summarised("s4", "2026-03-02T00:00:00.000Z", "'Hiring'", "NULL");     // considered at NULL
  summarised("s5", "2026-03-01T00:00:00.000Z", "'Placed'", "NULL");     // evidence already
  exec("INSERT INTO era_considered (chain_id, through, at) VALUES ('s4', NULL, 'x');"
       "INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES ('s5', 'e', 'x')");
  EXPECT_EQ(offered(8), "s1 ");
  exec("UPDATE chains SET summary_through_at = '2026-03-02T00:00:00.000Z' WHERE id = 's4'");
  // s1 is offered a second time, so being offered does not mark an ordinary chain as considered;
  // only the row inserted below takes it out.
  EXPECT_EQ(offered(8), "s1 s4 ");
  exec("INSERT INTO era_considered (chain_id, through, at) VALUES ('s1', '2026-03-05T00:00:00.000Z', 'x')");
  EXPECT_EQ(offered(8), "s4 ");
}

// The three newest chains have a test subject. They must not use up the limit: eight are still
// offered, c03 to c10. Asking for candidates also writes, storing each rehearsal chain with its
// current summary mark 'w', while the offered chains get no row.
TEST_F(EraCandidates, RehearsalChainsAreMarkedConsideredAndTheNextOnesOffered) {
  for (int i = 0; i < 16; ++i) {
    // Days run from 20 down to 05, so a higher number means an older chain, and the zero padding
    // keeps text order equal to date order.
    summarised(fmt::format("c{:02}", i), fmt::format("2026-03-{:02}T00:00:00.000Z", 20 - i), "'A summary'",
               i < 3 ? "'w'" : "NULL", i < 3 ? "[Test] Plan" : "Plan");
  }
  EXPECT_EQ(offered(8), "c03 c04 c05 c06 c07 c08 c09 c10 ");
  EXPECT_EQ(scalar("SELECT group_concat(chain_id || '=' || coalesce(through, 'NULL'), ' ') FROM "
                   "(SELECT * FROM era_considered ORDER BY chain_id)"),
            "c00=w c01=w c02=w");
}

}  // namespace
}  // namespace kelm::brief
