#include "memory/memory_queries.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::memory {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::show;
using store::fixture::TestStore;

using MemoryQueries = TestStore;

TEST(StatedDetails, YieldsStatedDecisionsWithADetailInOrder) {
  const std::vector<MemoryDecision> decisions = {
      {MemoryState::kObserved, DecisionSource::kKelm, "seen once", std::nullopt,
       "2026-03-01T00:00:00.000Z"},
      {MemoryState::kStated, DecisionSource::kPerson, "prefers calls", "Call me, don't write",
       "2026-03-02T00:00:00.000Z"},
      {MemoryState::kStated, DecisionSource::kKelm, std::nullopt, std::nullopt,
       "2026-03-03T00:00:00.000Z"},
      {MemoryState::kRejected, DecisionSource::kPerson, "wrong", std::nullopt,
       "2026-03-04T00:00:00.000Z"},
      {MemoryState::kStated, DecisionSource::kKelm, "lives in Lyon", std::nullopt,
       "2026-03-05T00:00:00.000Z"},
  };
  auto details = stated_details(decisions);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].detail, "prefers calls");
  EXPECT_EQ(details[0].source, "person");
  EXPECT_EQ(details[0].at, "2026-03-02T00:00:00.000Z");
  EXPECT_EQ(details[0].quote, std::optional<std::string>("Call me, don't write"));
  EXPECT_EQ(details[1].detail, "lives in Lyon");
  EXPECT_EQ(details[1].source, "kelm");
  EXPECT_EQ(details[1].quote, std::nullopt);
}

TEST_F(MemoryQueries, LookupsOfAnEmptyStoreGiveNoneAndCountsZero) {
  check({
      {"memory entry",
       [](StoreLock& l) { return presence_of(memory_entry_at(l, "acc", "you/name")); }, "none"},
      {"gap", [](StoreLock& l) { return show(find_gap(l, "acc", std::nullopt, "who?")); }, "none"},
      {"gap is open", [](StoreLock& l) { return show(gap_is_open(l, "g1")); }, "no"},
      {"open gaps", [](StoreLock& l) { return show(count_open_gaps(l, "acc")); }, "0"},
  });
}

TEST_F(MemoryQueries, ReadBacksCarryTheirSentences) {
  check({
      {"memory read-back", [](StoreLock& l) { return show(state_memory_id(l, "acc", "you/name")); },
       "error: Query returned no rows"},
      {"gap read-back",
       [](StoreLock& l) { return show(open_gap_id(l, "acc", std::nullopt, "who?")); },
       "error: Query returned no rows"},
  });
}

TEST_F(MemoryQueries, MemoryEntriesHideForgottenOnesExceptFromTheReadBack) {
  exec(R"sql(
    INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at, forgotten_at)
    VALUES ('e1', 'acc', 'people', 'people/ann', 'Ann runs finance', 'x', '2026-03-01T00:00:00.000Z', NULL),
           ('e2', 'acc', 'you', 'you/diet', 'vegetarian', 'x', 'y', '2026-03-02T00:00:00.000Z');
  )sql");
  check({
      {"live entry",
       [](StoreLock& l) {
         auto r = memory_entry_at(l, "acc", "people/ann");
         return r && *r ? (*r)->id + " " + (*r)->memory_namespace + " " + (*r)->summary : "missing";
       },
       "e1 people Ann runs finance"},
      {"forgotten entry",
       [](StoreLock& l) { return presence_of(memory_entry_at(l, "acc", "you/diet")); }, "none"},
      {"read-back finds it",
       [](StoreLock& l) { return show(state_memory_id(l, "acc", "you/diet")); }, "e2"},
  });
}

TEST_F(MemoryQueries, GapsWithoutSubjectStayUniqueWhenCheckedBeforeInsert) {
  // The insert of the gap operation: look for the identity first, in the same hold, because the
  // unique index lets rows with a NULL subject repeat.
  const auto open_gap = [this](std::string_view id,
                               const std::optional<std::string>& subject) -> std::string {
    auto lock = store::lock_store(store());
    if (!lock) return lock.error();
    auto existing = find_gap(*lock, "acc", subject, "What is your role?");
    if (!existing) return existing.error();
    if (!*existing) {
      auto insert = (*lock)->prepare(
          "INSERT OR IGNORE INTO gaps (id, account, subject, question, created_at, updated_at) "
          "VALUES (?1, 'acc', ?2, 'What is your role?', 'x', 'x')");
      if (!insert) return insert.error();
      if (auto bound = insert->bind_all(id, subject); !bound) return bound.error();
      if (auto run = insert->run(); !run) return run.error();
    }
    return show(open_gap_id(*lock, "acc", subject, "What is your role?"));
  };
  EXPECT_EQ(open_gap("g1", std::nullopt), "g1");
  EXPECT_EQ(open_gap("g2", std::nullopt), "g1");
  EXPECT_EQ(open_gap("g3", std::string("ann@acme.com")), "g3");
  EXPECT_EQ(open_gap("g4", std::string("ann@acme.com")), "g3");
  EXPECT_EQ(count("gaps"), 2);
}

TEST_F(MemoryQueries, GapsAreOpenUntilAnsweredOrDismissed) {
  exec(R"sql(
    INSERT INTO gaps (id, account, subject, question, created_at, updated_at, answered_at, dismissed_at)
    VALUES ('open', 'acc', NULL, 'q1', 'x', 'x', NULL, NULL),
           ('answered', 'acc', NULL, 'q2', 'x', 'x', 'y', NULL),
           ('dismissed', 'acc', NULL, 'q3', 'x', 'x', NULL, 'y');
  )sql");
  check({
      {"open", [](StoreLock& l) { return show(gap_is_open(l, "open")); }, "yes"},
      {"answered", [](StoreLock& l) { return show(gap_is_open(l, "answered")); }, "no"},
      {"dismissed", [](StoreLock& l) { return show(gap_is_open(l, "dismissed")); }, "no"},
      {"unknown", [](StoreLock& l) { return show(gap_is_open(l, "nope")); }, "no"},
      {"count", [](StoreLock& l) { return show(count_open_gaps(l, "acc")); }, "1"},
  });
}

}  // namespace
}  // namespace kelm::memory
