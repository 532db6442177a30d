/*
 * Run the memory and gap operations against the fixture's store and check both what they answer
 * and which rows they leave behind. Statements go in through state_memory, and the reads then work
 * out each entry's standing from its logged decisions. Raw SQL fills in rows the operations would
 * not write themselves, and reads columns they do not return. Time is set by hand before a step
 * whose instant is checked, so created, updated and closing instants can be compared as exact
 * text.
 */
#include "memory/memory_queries.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "support/test_store.h"

namespace kelm::memory {
namespace {

using store::fixture::TestStore;

class MemoryQueries : public TestStore {
 protected:
  // Folds the Result into one string, the id or "error: " plus the text, so a single EXPECT_EQ can
  // check either outcome. The namespace is fixed to people, so stating "ann" is read back at
  // "people/ann".
  std::string state(std::string_view path, std::string_view summary,
                    std::optional<std::string> detail = std::nullopt,
                    std::optional<std::string> quote = std::nullopt,
                    std::string_view account = "acc") {
    auto id = state_memory(store(), account, MemoryNamespace::kPeople, path, summary, detail, quote);
    return id ? *id : "error: " + id.error();
  }
  // ASSERT_TRUE needs a void function and returns from this helper alone: after an instant that
  // does not parse, the calling test goes on with the time set before.
  void at(std::string_view instant) {
    auto parsed = parse_rfc3339(instant);
    ASSERT_TRUE(parsed) << parsed.error();
    set_test_now(*parsed);
  }
  // The test instant is set through a free function, not held in the fixture, so it is cleared
  // here or the next test in the process would start with it.
  void TearDown() override {
    clear_test_now();
    TestStore::TearDown();
  }
};

TEST_F(MemoryQueries, StatingAPathTwiceKeepsOneEntryWithBothDetailsOldestFirst) {
  at("2026-03-01T09:00:00.000Z");
  const std::string id = state(" Lead_Investor", "Runs the fund", "met at a dinner", "She runs it");
  at("2026-03-02T09:00:00.000Z");
  // Both spellings come down to "people/lead-investor": the first is trimmed, lower-cased and has
  // its underscore turned into a dash, the second has its space turned into a dash and its
  // "people/" prefix not doubled. Hence the same id, one entry and two decisions.
  EXPECT_EQ(state("people/lead investor", "Leads our round", "wants monthly updates"), id);
  EXPECT_EQ(count("memory_entries"), 1);
  EXPECT_EQ(count("memory_decisions"), 2);
  EXPECT_EQ(scalar("SELECT created_at FROM memory_entries"), "2026-03-01T09:00:00.000Z");

  auto entry = memory_entry_at(store(), "acc", "people/lead-investor");
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(*entry);
  // Comparing the dumped text pins the field names and their order too. The entry's own quote is
  // null because the second statement gave none, while the first detail keeps the quote it came
  // with.
  EXPECT_EQ(write_json(**entry).dump(),
            R"({"id":")" + id +
                R"(","namespace":"people","path":"people/lead-investor","summary":"Leads our round",)"
                R"("quote":null,"state":"stated","settledByPerson":true,)"
                R"("updatedAt":"2026-03-02T09:00:00.000Z",)"
                R"("details":[{"detail":"met at a dinner","quote":"She runs it","origin":"person",)"
                R"("at":"2026-03-01T09:00:00.000Z"},{"detail":"wants monthly updates","quote":null,)"
                R"("origin":"person","at":"2026-03-02T09:00:00.000Z"}]})");
}

TEST_F(MemoryQueries, AForgottenEntryComesBackUnderItsIdOnlyWhenStatedAgain) {
  at("2026-03-01T09:00:00.000Z");
  const std::string id = state("ann", "Ann runs finance", "first detail");
  at("2026-03-02T09:00:00.000Z");
  ASSERT_TRUE(forget_memory_entry(store(), "acc", id));
  EXPECT_EQ(scalar("SELECT forgotten_at FROM memory_entries"), "2026-03-02T09:00:00.000Z");
  // The star unwraps the Result, so the check is on the optional inside: a forgotten entry reads
  // as no entry, not as an error.
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "people/ann"));
  EXPECT_TRUE(list_memory_entries(store(), "acc")->empty());
  ASSERT_TRUE(forget_memory_entry(store(), "acc", id));  // again: no change, no error
  // Forgetting counts as a change of the entry: updated_at has moved from the first day to the day
  // of the forget.
  EXPECT_EQ(scalar("SELECT updated_at FROM memory_entries"), "2026-03-02T09:00:00.000Z");

  at("2026-03-03T09:00:00.000Z");
  EXPECT_EQ(state("Ann", "Ann runs finance and legal", "second detail"), id);
  auto entry = memory_entry_at(store(), "acc", "people/ann");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->summary, "Ann runs finance and legal");
  // The decisions outlive the forget, so the revived entry shows the detail from before it as well
  // as the new one.
  ASSERT_EQ((*entry)->details.size(), 2u);
  EXPECT_EQ((*entry)->details[0].detail, "first detail");
  EXPECT_EQ((*entry)->details[1].detail, "second detail");
}

TEST_F(MemoryQueries, ForgettingTouchesOnlyTheEntryOfItsOwnAccount) {
  const std::string id = state("ann", "Ann", std::nullopt, std::nullopt, "other");
  // The id exists but under another account; the call still succeeds, and the entry stays live
  // where it belongs.
  ASSERT_TRUE(forget_memory_entry(store(), "acc", id));
  EXPECT_TRUE(*memory_entry_at(store(), "other", "people/ann"));
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "people/ann"));
}

TEST_F(MemoryQueries, ReadsShowOnlyLiveEntriesWhoseStandingIsStated) {
  // Written directly because state_memory appends only stated decisions by a person. The instants
  // '1' to '3' need only sort in order, and the distinct updated_at values fix the order of the
  // list.
  exec(R"sql(
    INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at)
    VALUES ('bare', 'acc', 'people', 'people/bare', 'no decisions', 'x', '2026-03-05T00:00:00.000Z'),
           ('kelm', 'acc', 'people', 'people/kelm', 'automated', 'x', '2026-03-04T00:00:00.000Z'),
           ('veto', 'acc', 'people', 'people/veto', 'vetoed', 'x', '2026-03-03T00:00:00.000Z'),
           ('odd', 'acc', 'areas', 'areas/odd', 'odd rows', 'x', '2026-03-02T00:00:00.000Z'),
           ('pref', 'acc', 'preferences', 'preferences/tea', 'tea', 'x', '2026-03-01T00:00:00.000Z');
    INSERT INTO memory_decisions (entry_id, state, source, detail, quote, at)
    VALUES ('kelm', 'stated', 'kelm', 'seen in mail', NULL, '1'),
           ('veto', 'stated', 'person', NULL, NULL, '1'),
           ('veto', 'rejected', 'person', NULL, NULL, '2'),
           ('veto', 'stated', 'kelm', NULL, NULL, '3'),
           ('odd', 'stated', 'person', 'kept', NULL, '1'),
           ('odd', 'guessed', 'person', 'dropped', NULL, '2'),
           ('odd', 'stated', 'robot', 'dropped', NULL, '3'),
           ('pref', 'stated', 'person', NULL, NULL, '1');
  )sql");
  auto all = list_memory_entries(store(), "acc");
  ASSERT_TRUE(all) << all.error();
  std::string listed;
  for (const auto& e : *all) listed += e.path + (e.settled_by_person ? "+ " : "- ");
  // Two entries are missing: bare has no decisions and so no standing, and veto was rejected by a
  // person at '2', which the automated statement at '3' cannot overturn. For odd, the guessed
  // state and the robot source are unknown names, so only its first row counts and a person
  // settles it.
  EXPECT_EQ(listed, "people/kelm- areas/odd+ preferences/tea+ ");
  for (const auto& e : *all) EXPECT_TRUE(e.details.empty());

  auto people = list_memory_entries(store(), "acc", "people");
  ASSERT_TRUE(people);
  // Three of the stored entries are in people, but bare and veto stay hidden under the filter as
  // well.
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ(people->front().path, "people/kelm");

  auto odd = memory_entry_at(store(), "acc", "areas/odd");
  ASSERT_TRUE(odd && *odd);
  ASSERT_EQ((*odd)->details.size(), 1u);
  EXPECT_EQ((*odd)->details[0].detail, "kept");
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "people/veto"));
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "people/bare"));
  // Stating either of these spellings in the areas namespace would normalise it to "areas/odd";
  // the lookup compares the path as given and finds nothing.
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "Areas/odd"));
  EXPECT_FALSE(*memory_entry_at(store(), "acc", "/areas/odd"));
}

TEST_F(MemoryQueries, AStatementThatCannotBeNormalisedWritesNothing) {
  // Nothing is left as a name once the prefix and the slashes are gone.
  EXPECT_EQ(state("people//", "x"), "error: a memory needs a name — what or who it is about");
  EXPECT_EQ(state("a/../b", "x"), "error: a memory path cannot contain `..` or an empty segment");
  EXPECT_EQ(count("memory_entries"), 0);
  EXPECT_EQ(count("memory_decisions"), 0);
}

TEST_F(MemoryQueries, AFailedDecisionLeavesNoEntryBehind) {
  // The trigger makes the decision's insert fail inside state_memory. The entry shares that
  // transaction, so it must vanish too, and the trigger's text comes back unchanged.
  exec("CREATE TRIGGER no_decisions BEFORE INSERT ON memory_decisions BEGIN "
       "SELECT RAISE(ABORT, 'the log is full'); END");
  EXPECT_EQ(state("ann", "Ann"), "error: the log is full");
  EXPECT_EQ(count("memory_entries"), 0);
}

TEST_F(MemoryQueries, GapsHaveOneRowPerIdentityOpenOrClosed) {
  at("2026-03-01T09:00:00.000Z");
  auto first = open_gap(store(), "acc", std::string("ann@acme.com"), "Who is Ann?");
  ASSERT_TRUE(first) << first.error();
  at("2026-03-02T09:00:00.000Z");
  EXPECT_EQ(*open_gap(store(), "acc", std::string("ann@acme.com"), "Who is Ann?"), *first);
  // The second open a day later left the row untouched. This is read while the table still holds a
  // single gap, before the other account adds one.
  EXPECT_EQ(scalar("SELECT updated_at FROM gaps"), "2026-03-01T09:00:00.000Z");
  // The account is part of a gap's identity, so the same subject and question give a second row
  // here.
  EXPECT_NE(*open_gap(store(), "other", std::string("ann@acme.com"), "Who is Ann?"), *first);

  // Without a subject the unique index would let rows repeat; the identity is still one row.
  auto bare = open_gap(store(), "acc", std::nullopt, "What is your role?");
  EXPECT_EQ(*open_gap(store(), "acc", std::nullopt, "What is your role?"), *bare);
  // Three rows: Ann's gap for each of the two accounts, and the one without a subject.
  EXPECT_EQ(count("gaps"), 3);

  ASSERT_TRUE(mark_gap_dismissed(store(), *first));
  // Asking again finds the dismissed gap and answers its id, but does not reopen it. Of the two
  // gaps of "acc" only the one without a subject still counts as open.
  EXPECT_EQ(*open_gap(store(), "acc", std::string("ann@acme.com"), "Who is Ann?"), *first);
  EXPECT_EQ(*count_open_gaps(store(), "acc"), 1);
  EXPECT_FALSE(*gap_is_open(store(), "acc", *first));
}

TEST_F(MemoryQueries, MarksKeepTheirFirstInstantAndCloseForGood) {
  at("2026-03-01T09:00:00.000Z");
  const std::string id = *open_gap(store(), "acc", std::string("a@x.com"), "q");
  EXPECT_TRUE(*gap_is_open(store(), "acc", id));
  EXPECT_FALSE(*gap_is_open(store(), "other", id));  // another account's gap never counts
  EXPECT_FALSE(*gap_is_open(store(), "acc", "nope"));
  at("2026-03-02T09:00:00.000Z");
  ASSERT_TRUE(mark_gap_answered(store(), id));
  at("2026-03-03T09:00:00.000Z");
  // Repeating the mark a day later moves neither answered_at nor updated_at, so both still show 2
  // March.
  ASSERT_TRUE(mark_gap_answered(store(), id));
  EXPECT_EQ(scalar("SELECT answered_at || ' ' || updated_at FROM gaps"),
            "2026-03-02T09:00:00.000Z 2026-03-02T09:00:00.000Z");
  // Dismissal is a separate mark with its own first instant, so an already answered gap still
  // takes it, and updated_at moves on to 3 March.
  ASSERT_TRUE(mark_gap_dismissed(store(), id));
  EXPECT_EQ(scalar("SELECT dismissed_at || ' ' || updated_at FROM gaps"),
            "2026-03-03T09:00:00.000Z 2026-03-03T09:00:00.000Z");
  EXPECT_FALSE(*gap_is_open(store(), "acc", id));
  // An id that matches no gap is a success, not an error.
  EXPECT_TRUE(mark_gap_answered(store(), "nope"));
  EXPECT_TRUE(mark_gap_dismissed(store(), "nope"));
}

TEST_F(MemoryQueries, OpenGapsAreListedNewestFirst) {
  EXPECT_TRUE(list_open_gaps(store(), "acc")->empty());
  EXPECT_EQ(*count_open_gaps(store(), "acc"), 0);
  at("2026-03-01T09:00:00.000Z");
  const std::string older = *open_gap(store(), "acc", std::string("a@x.com"), "q1");
  at("2026-03-02T09:00:00.000Z");
  const std::string newer = *open_gap(store(), "acc", std::string("b@x.com"), "q2");
  auto gaps = list_open_gaps(store(), "acc");
  ASSERT_TRUE(gaps) << gaps.error();
  ASSERT_EQ(gaps->size(), 2u);
  // The later gap comes first. Its attempts are null because open_gap takes none.
  EXPECT_EQ(write_json(gaps->front()).dump(),
            R"({"id":")" + newer +
                R"(","subject":"b@x.com","question":"q2","attempts":null,)"
                R"("createdAt":"2026-03-02T09:00:00.000Z","updatedAt":"2026-03-02T09:00:00.000Z"})");
  EXPECT_EQ(gaps->back().id, older);
}

TEST_F(MemoryQueries, EveryOperationAnswersThePoisonedLock) {
  // From here on, taking the store lock fails. Each operation called below must pass the lock's
  // text on unchanged; the "error: " in the first check is added by the state helper.
  poison();
  const std::string poisoned = "index lock poisoned";
  EXPECT_EQ(state("ann", "Ann"), "error: " + poisoned);
  EXPECT_EQ(list_memory_entries(store(), "acc").error(), poisoned);
  EXPECT_EQ(open_gap(store(), "acc", std::nullopt, "q").error(), poisoned);
  EXPECT_EQ(count_open_gaps(store(), "acc").error(), poisoned);
}

}  // namespace
}  // namespace kelm::memory
