/*
 * Checks the single-row quest reads against a test store, first with no quests and then with one
 * inserted row. Each case pairs a read under the lock with the text it must give.
 */
#include "quests/quest_queries.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::quests {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::show;
using store::fixture::TestStore;

using QuestQueries = TestStore;

TEST_F(QuestQueries, LookupsOfAnEmptyStoreGiveNone) {
  // Would answer 1 for a row, so "none" shows that no row was found.
  const auto any_row = [](const store::Row&) -> Result<int> { return 1; };
  check({
      {"quest", [&](StoreLock& l) { return presence_of(quest_by_id(l, "q1", any_row)); }, "none"},
      {"status of a missing quest",
       [](StoreLock& l) { return show(current_quest_status(l, "q7")); }, "error: no quest `q7`"},
  });
}

TEST_F(QuestQueries, QuestsReadThroughTheirReaders) {
  exec(R"sql(
    INSERT INTO quests (id, account, title, goal, folder, status, max_runs, created_at, updated_at)
    VALUES ('q1', 'acc', 'Taxes', 'file them', '/q/q1', 'paused', 5, 'x', 'y');
  )sql");
  check({
      {"status", [](StoreLock& l) { return show(current_quest_status(l, "q1")); }, "paused"},
      {"quest row in column order",
       [](StoreLock& l) {
         // Indexes count from 0 in kQuestColumns: title 2, status 6, max_runs 13, finished_at 18.
         // Moving one of these in the list breaks this case.
         auto r = quest_by_id(l, "q1", [](const store::Row& row) -> Result<std::string> {
           KELM_TRY(auto title, row.text(2));
           KELM_TRY(auto status, row.text(6));
           KELM_TRY(auto max_runs, row.integer(13));
           KELM_TRY(auto finished, row.optional_text(18));
           return title + " " + status + " " + std::to_string(max_runs) + " " +
                  finished.value_or("NULL");
         });
         // A read error also comes out as "missing", which fails the comparison.
         return r && *r ? **r : "missing";
       },
       "Taxes paused 5 NULL"},
  });
}

}  // namespace
}  // namespace kelm::quests
