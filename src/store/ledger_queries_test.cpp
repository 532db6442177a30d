/*
 * Checks the usage and fact reads against a test store, first empty and then filled with a few
 * rows. Reads that take a StoreLock are listed as cases and run by check() under one hold, with
 * their results turned into text for comparison. ollama_called_since takes the lock itself, so it
 * is called outside check().
 */
#include "store/ledger_queries.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::show;
using fixture::TestStore;

class LedgerQueries : public TestStore {
 protected:
  // id and evidence are quoted here, while promoted_task and promoted_at are spliced in as raw
  // SQL: pass NULL or a literal with its own quotes.
  void obligation(std::string_view id, std::string_view evidence,
                  std::string_view promoted_task = "NULL", std::string_view promoted_at = "NULL") {
    exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, "
        "ball_in_court, confidence, first_seen_at, last_seen_at, promoted_task_id, promoted_at) "
        "VALUES ('" +
        std::string(id) + "', 'acc', 'acc|c', 'send the deck', 'can you send the deck', '" +
        std::string(evidence) +
        "', 'me@x.com', 'me', 0.9, '2026-03-01T00:00:00.000Z', '2026-03-02T00:00:00.000Z', " +
        std::string(promoted_task) + ", " + std::string(promoted_at) + ")");
  }

  // archived_at and route are raw SQL as well, which is why the default route carries its own
  // single quotes.
  void agent(std::string_view id, std::string_view role, std::string_view created_at,
             std::string_view archived_at = "NULL", std::string_view route = "'default'") {
    exec(
        "INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, "
        "created_at, "
        "updated_at, archived_at) VALUES ('" +
        std::string(id) + "', 'acc', 'Agent " + std::string(id) + "', '" + std::string(role) +
        "', 'remit', 'prompt', 'corpus', " + std::string(route) + ", 'seed', '" +
        std::string(created_at) + "', '" + std::string(created_at) + "', " +
        std::string(archived_at) + ")");
  }

  struct Case {
    std::string_view name;
    std::function<std::string(StoreLock&)> read;
    std::string_view want;
  };

  // A failed ASSERT_TRUE leaves only this function; the test that called it goes on.
  void check(const std::vector<Case>& cases) {
    auto lock = lock_store(store());
    ASSERT_TRUE(lock) << lock.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.read(*lock), c.want);
    }
  }
};

template <class T>
std::string presence_of(const Result<std::optional<T>>& r) {
  return r ? (r->has_value() ? "found" : "none") : "error: " + r.error();
}

TEST_F(LedgerQueries, LookupsOfAnEmptyStoreGiveNoneAndCountsZero) {
  check({
      {"tokens on a day without usage",
       [](StoreLock& l) { return show(model_tokens_on_day(l, "2026-03-01", "claude")); }, "0"},
      {"unexported facts", [](StoreLock& l) { return show(unexported_fact_count(l)); }, "0"},
  });
}

TEST_F(LedgerQueries, UsageFactsAndExtractionCounts) {
  // The claude rows of 2026-03-01 add up to 100 + 20 + 5 + 1 = 126; the openai row and the row of
  // the next day must stay out. Only the ollama fact has no exported_at, so the unexported count
  // is 1.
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
  // The fact is stamped with exactly this instant, which pins the strict comparison.
  EXPECT_FALSE(ollama_called_since(store(), "2026-03-01T10:00:00.000Z"));
  poison();
  // The same instant answered true above, so the false here comes from the poisoned lock.
  EXPECT_FALSE(ollama_called_since(store(), "2026-03-01T09:00:00.000Z"));
}

}  // namespace
}  // namespace kelm::store
