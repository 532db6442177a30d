/*
 * Checks the usage reads against an empty store and a seeded one, then poisons the seeded store to
 * see how the last read answers when it cannot lock.
 */
#include "store/usage_queries.h"

#include <gtest/gtest.h>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::show;
using fixture::TestStore;

using UsageQueries = TestStore;

TEST_F(UsageQueries, LookupsOfAnEmptyStoreGiveCountsZero) {
  check({
      {"tokens on a day without usage",
       [](StoreLock& l) { return show(model_tokens_on_day(l, "2026-03-01", "claude")); }, "0"},
      {"unexported facts", [](StoreLock& l) { return show(unexported_fact_count(l)); }, "0"},
  });
}

TEST_F(UsageQueries, TokensAndFactsCountWhatTheDayAndTheExportLeft) {
  // The claude rows of 1 March add up to 100 + 20 + 5 + 1 = 126; the openai row and the 2 March
  // row must stay out. Only the first fact has a NULL exported_at.
  exec(R"sql(
    INSERT INTO model_usage (day, provider, flavour, input_tokens, output_tokens)
    VALUES ('2026-03-01', 'claude', 'cli', 100, 20), ('2026-03-01', 'claude', 'api', 5, 1),
           ('2026-03-01', 'openai', 'api', 1000, 1000), ('2026-03-02', 'claude', 'cli', 7, 7);
    INSERT INTO facts (event, name, at, exported_at)
    VALUES ('called', 'post:ollama', '2026-03-01T10:00:00.000Z', NULL),
           ('called', 'post:claude', '2026-03-02T10:00:00.000Z', '2026-03-02T11:00:00.000Z');
  )sql");
  check({
      {"tokens of every flavour",
       [](StoreLock& l) { return show(model_tokens_on_day(l, "2026-03-01", "claude")); }, "126"},
      {"unexported facts", [](StoreLock& l) { return show(unexported_fact_count(l)); }, "1"},
  });
  EXPECT_TRUE(ollama_called_since(store(), "2026-03-01T09:00:00.000Z"));
  EXPECT_FALSE(ollama_called_since(store(), "2026-03-01T10:00:00.000Z"));
  // The same question was answered yes above, so the no comes from the lock, not the data.
  poison();
  EXPECT_FALSE(ollama_called_since(store(), "2026-03-01T09:00:00.000Z"));
}

}  // namespace
}  // namespace kelm::store
