/*
 * Runs both reads on rows inserted with plain SQL and compares the whole JSON text, which pins key
 * order, nulls and row order along with the values.
 */
#include "store/fact_views.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;

class FactViews : public TestStore {};

TEST_F(FactViews, RecentFactsComeInInsertionOrderNewestFirst) {
  // The row inserted last has the earlier `at`, so sorting by time would give the opposite order.
  // An `exported_at` of 'x' is enough, as the query only asks whether it is null.
  exec(R"sql(
    INSERT INTO facts (event, name, n, ms, at, trace_id, span_id, exported_at)
    VALUES ('synced', 'imap', 3, 120, '2026-03-02T00:00:00.000Z', 't1', 's1', 'x'),
           ('viewed', NULL, NULL, NULL, '2026-03-01T00:00:00.000Z', NULL, NULL, NULL);
  )sql");
  auto facts = recent_facts(store(), 500);
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ(facts->size(), 2u);
  // The clock was set back for the second row: insertion order still decides.
  EXPECT_EQ(write_json(*facts).dump(),
            R"([{"event":"viewed","name":null,"n":null,"ms":null,"at":"2026-03-01T00:00:00.000Z",)"
            R"("traceId":null,"spanId":null,"parentId":null,"tokensIn":null,"tokensOut":null,)"
            R"("exported":false},{"event":"synced","name":"imap","n":3,"ms":120,)"
            R"("at":"2026-03-02T00:00:00.000Z","traceId":"t1","spanId":"s1","parentId":null,)"
            R"("tokensIn":null,"tokensOut":null,"exported":true}])");
  EXPECT_TRUE(recent_facts(store(), 0)->empty());
  EXPECT_EQ(recent_facts(store(), 1)->size(), 1u);
}

TEST_F(FactViews, SummariesGroupByEventAndNameWithinTheWindow) {
  // The first row lies exactly on the bound and must count, while 'mail' falls before it. For
  // 'synced', n gives 2 + 0 + 5 = 7 and the durations average (100 + 101) / 2 = 100.5, the null
  // one not counting as 0. The null and empty names of 'viewed' merge into one group of 2.
  exec(R"sql(
    INSERT INTO facts (event, name, n, ms, at) VALUES
      ('synced', 'imap', 2, 100, '2026-03-02T00:00:00.000Z'),
      ('synced', 'imap', NULL, 101, '2026-03-02T00:00:01.000Z'),
      ('synced', 'imap', 5, NULL, '2026-03-02T00:00:02.000Z'),
      ('viewed', NULL, NULL, NULL, '2026-03-02T00:00:00.000Z'),
      ('viewed', '', NULL, NULL, '2026-03-02T00:00:00.000Z'),
      ('viewed', 'mail', NULL, NULL, '2026-01-01T00:00:00.000Z');
  )sql");
  auto groups = summarise_facts(store(), "2026-03-02T00:00:00.000Z");
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(write_json(*groups).dump(),
            R"([{"event":"synced","name":"imap","times":3,"counted":7,"averageMs":100.5,)"
            R"("slowestMs":101},{"event":"viewed","name":"","times":2,"counted":0,)"
            R"("averageMs":null,"slowestMs":null}])");
  // With GROUP BY, a window without rows yields no groups at all, not one group of zeros.
  EXPECT_TRUE(summarise_facts(store(), "2027-01-01T00:00:00.000Z")->empty());
}

}  // namespace
}  // namespace kelm::store
