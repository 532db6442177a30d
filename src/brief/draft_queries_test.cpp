#include "brief/draft_queries.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::brief {
namespace {

using store::StoreLock;
using store::fixture::presence_of;
using store::fixture::TestStore;

using DraftQueries = TestStore;

TEST_F(DraftQueries, DraftsReadThroughTheirReaders) {
  const auto any_row = [](const store::Row&) -> Result<int> { return 1; };
  check({
      {"draft of an empty store",
       [&](StoreLock& l) { return presence_of(prepared_draft_for(l, "o1", any_row)); }, "none"},
  });
  exec(R"sql(
    INSERT INTO prepared_drafts (obligation_id, account, chain_id, evidence_message_id, revision, state,
                                 created_at, updated_at)
    VALUES ('o1', 'acc', 'c', 'm', 'r1', 'ready', 'x', 'y');
  )sql");
  check({
      {"draft row in column order",
       [](StoreLock& l) {
         auto r = prepared_draft_for(l, "o1", [](const store::Row& row) -> Result<std::string> {
           KELM_TRY(auto state, row.text(5));
           KELM_TRY(auto attempts, row.integer(13));
           KELM_TRY(auto updated, row.text(17));
           return state + " " + std::to_string(attempts) + " " + updated;
         });
         return r && *r ? **r : "missing";
       },
       "ready 0 y"},
  });
}

}  // namespace
}  // namespace kelm::brief
