/*
 * Runs the functions of task_chain.h against a real store file: rows are put straight into
 * task_chain or made by the calls, then the test compares what a call returns with what the row
 * holds. Instants are fixed texts passed as arguments, so no result depends on the real clock. The
 * lease tests take a row from leased through refused and expired to released, and a race between
 * two connections must leave one winner. The last tests cover the two halves of a row, counters
 * and context, and how both records are read from JSON.
 */
#include "agents/task_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "support/test_store.h"

namespace kelm::agents {
namespace {

using store::fixture::TestStore;

// The tests measure from this instant. It has the three fraction digits and the "Z" of the stored
// form, because instants are compared as text.
constexpr std::string_view kNow = "2026-03-02T10:00:00.000Z";

class TaskChain : public TestStore {
 protected:
  // The lease is spliced in as SQL, not as a value, so a caller passes either NULL or a text that
  // brings its own single quotes.
  void waiting(std::string_view task, std::string_view next, std::string_view lease = "NULL") {
    exec("INSERT INTO task_chain (task_id, next_allowed_at, leased_until, updated_at) VALUES ('" +
         std::string(task) + "', '" + std::string(next) + "', " + std::string(lease) + ", 'x')");
  }
  // Where a ten-minute lease taken at `now` would end.
  static std::string lease_end(std::string_view now) {
    // The parse result is dereferenced unchecked, so `now` must be a valid instant. For kNow the
    // result is 2026-03-02T10:10:00.000Z.
    return format_rfc3339(*parse_rfc3339(now) + std::chrono::minutes(10));
  }
  // An error becomes the one element of the list, so a failed call shows its text in the
  // comparison instead of looking like an empty result.
  std::vector<std::string> due(std::string_view now, std::uint32_t limit = 3) {
    auto chains = due_chains(store(), now, limit, lease_end(now));
    if (!chains) return {"error: " + chains.error()};
    std::vector<std::string> ids;
    for (const auto& c : *chains) ids.push_back(c.task_id);
    return ids;
  }
};

TEST_F(TaskChain, DueChainsAreWaitingChainsWhoseWaitAndLeaseAreOverOldestFirst) {
  waiting("exactly-now", "2026-03-02T10:00:00.000Z");
  waiting("oldest", "2026-03-01T00:00:00.000Z");
  waiting("lease-ends-now", "2026-03-01T05:00:00.000Z", "'2026-03-02T10:00:00.000Z'");
  // This lease ends at 10:05, after now and before 10:10 where a lease taken now would end, so it
  // is live and hides the chain.
  waiting("leased", "2026-03-01T01:00:00.000Z", "'2026-03-02T10:05:00.000Z'");
  // One millisecond past kNow: the wait is not over, while "exactly-now" is already due.
  waiting("later", "2026-03-02T10:00:00.001Z");
  waiting("second", "2026-03-01T02:00:00.000Z");
  exec("INSERT INTO task_chain (task_id, updated_at) VALUES ('not-waiting', 'x')");

  // The limit of 3 cuts after sorting: the waits ended at 00:00, 02:00 and 05:00 on 1 March, and
  // "exactly-now" comes fourth, as the next call shows.
  EXPECT_EQ(due(kNow), (std::vector<std::string>{"oldest", "second", "lease-ends-now"}));
  EXPECT_EQ(due(kNow, 10),
            (std::vector<std::string>{"oldest", "second", "lease-ends-now", "exactly-now"}));
  // Once the lease runs out the chain is due again without anyone releasing it.
  EXPECT_EQ(due("2026-03-02T10:05:00.000Z", 1), std::vector<std::string>{"oldest"});
  // Five minutes on, "leased" and "later" join the four chains above, which makes six.
  // "not-waiting" stays out because it has no next_allowed_at.
  EXPECT_EQ(due("2026-03-02T10:05:00.000Z", 10).size(), 6u);

  // One row that cannot be read fails the whole call, not just its own entry. Index 2 counts from
  // zero: task_id, no_progress_runs, auto_attempts.
  exec("UPDATE task_chain SET auto_attempts = -3 WHERE task_id = 'oldest'");
  EXPECT_EQ(due(kNow), std::vector<std::string>{"error: Integer -3 out of range at index 2"});
}

TEST_F(TaskChain, ALiveLeaseIsRefusedAndLeftExactlyAsItWas) {
  auto first = lease_chain(store(), "t1", kNow, "2026-03-02T10:10:00.000Z");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const std::string updated = scalar("SELECT updated_at FROM task_chain WHERE task_id = 't1'");
  EXPECT_EQ(updated, kNow);

  // At 10:01 the stored end 10:10 is neither past nor later than the requested 10:11, so no rule
  // for a free lease applies and the taker gets false, not an error.
  auto second = lease_chain(store(), "t1", "2026-03-02T10:01:00.000Z", "2026-03-02T10:11:00.000Z");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  // updated_at is compared too: a refused taker that still touched the row would show 10:01 here.
  EXPECT_EQ(scalar("SELECT leased_until || ' ' || updated_at FROM task_chain"),
            "2026-03-02T10:10:00.000Z 2026-03-02T10:00:00.000Z");

  // The bare row the lease made is never due and has no context to run with.
  EXPECT_EQ(due("2026-03-09T00:00:00.000Z"), std::vector<std::string>{});
  auto context = chain_context_row(store(), "t1");
  ASSERT_TRUE(context) << context.error();
  EXPECT_FALSE(context->has_value());

  // The lease ends at 10:10 and the taker's now is 10:10: an end equal to now counts as expired.
  auto expired = lease_chain(store(), "t1", "2026-03-02T10:10:00.000Z", "2026-03-02T10:20:00.000Z");
  ASSERT_TRUE(expired);
  EXPECT_TRUE(*expired);
  ASSERT_TRUE(release_chain(store(), "t1", "2026-03-02T10:12:00.000Z"));
  EXPECT_EQ(scalar("SELECT leased_until FROM task_chain"), "NULL");
}

// A lease taken before the clock was set back two hours seems to end far beyond a lease's length:
// the chain is due and can be leased again instead of waiting for the clock to catch up.
TEST_F(TaskChain, ALeaseTakenBeforeTheClockWasSetBackIsFree) {
  // The stored end 12:10 lies after 10:10, the end of a lease taken at kNow, so it counts as free.
  waiting("set-back", "2026-03-02T09:00:00.000Z", "'2026-03-02T12:10:00.000Z'");
  // This end equals 10:10 exactly. Only an end after that point is read as a set-back clock, so
  // this lease is live.
  waiting("live", "2026-03-02T09:30:00.000Z", "'2026-03-02T10:10:00.000Z'");
  EXPECT_EQ(due(kNow), std::vector<std::string>{"set-back"});
  auto taken = lease_chain(store(), "set-back", kNow, lease_end(kNow));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken);
  // Taking the lease moves its end back from 12:10 to 10:10, which makes it an ordinary live
  // lease; the last check therefore finds nothing due.
  EXPECT_EQ(scalar("SELECT leased_until FROM task_chain WHERE task_id = 'set-back'"),
            "2026-03-02T10:10:00.000Z");
  auto live = lease_chain(store(), "live", kNow, lease_end(kNow));
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE(*live);
  EXPECT_EQ(due(kNow), std::vector<std::string>{});
}

TEST_F(TaskChain, OfTwoConnectionsRacingForOneChainExactlyOneWins) {
  // A second store on the same file has its own connection, so the database has to settle the
  // race, not the lock of one shared store.
  auto other = store::open_store(db_path());
  ASSERT_TRUE(other) << other.error();
  store::Store* stores[] = {&store(), other->get()};
  for (int round = 0; round < 25; ++round) {
    // A new task each round makes both takers race to create the row, not to update an existing
    // one.
    const std::string task = "t" + std::to_string(round);
    std::atomic<int> won{0};
    std::atomic<int> failed{0};
    std::barrier start(2);
    std::vector<std::thread> takers;
    for (store::Store* s : stores) {
      // `s` is copied because the loop variable changes while the thread runs. The other captures
      // are references, which hold because both threads are joined before the round ends.
      takers.emplace_back([&, s] {
        start.arrive_and_wait();
        auto taken = lease_chain(*s, task, kNow, "2026-03-02T10:10:00.000Z");
        if (!taken) ++failed;
        if (taken && *taken) ++won;
      });
    }
    for (auto& t : takers) t.join();
    // Losing must be an answer of false. A taker stopped by a database error would also leave one
    // winner, so errors are counted apart.
    EXPECT_EQ(failed.load(), 0) << task;
    EXPECT_EQ(won.load(), 1) << task;
  }
}

TEST_F(TaskChain, CountersAndContextAreIndependentHalvesOfOneRow) {
  auto fresh = chain_counters(store(), "t1");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(write_json(*fresh).dump(),
            R"({"taskId":"t1","noProgressRuns":0,"autoAttempts":0,"lastRunAt":null,)"
            R"("nextAllowedAt":null,"leasedUntil":null,"attempts":0,"lastError":null})");
  // Neither call may leave a row behind for a task that had none, hence the count of 0.
  ASSERT_TRUE(release_chain(store(), "t1", kNow));
  ASSERT_TRUE(clear_chain(store(), "t1"));
  EXPECT_EQ(count("task_chain"), 0);

  // The model is an empty text, not null, so the context still counts as complete. The null model
  // further down makes the same row read as none.
  ChainContext context{"t1", "a1", "", "Deck", std::nullopt, "2026-03-09", R"({"did":"x"})"};
  ASSERT_TRUE(save_chain_context(store(), context, kNow));
  ChainState state{"t1", 2, 1, "2026-03-02T09:00:00.000Z", "2026-03-02T09:04:00.000Z",
                   "2026-03-02T10:10:00.000Z", 3, "timed out"};
  // Saved after the context, so the reads below show that this write left the other half alone.
  ASSERT_TRUE(save_chain_counters(store(), state, "2026-03-02T10:01:00.000Z"));

  auto read_context = chain_context_row(store(), "t1");
  ASSERT_TRUE(read_context && *read_context);
  EXPECT_EQ(write_json(**read_context).dump(),
            R"({"taskId":"t1","agentId":"a1","model":"","title":"Deck","description":null,)"
            R"("deadline":"2026-03-09","baton":"{\"did\":\"x\"}"})");
  auto read_state = chain_counters(store(), "t1");
  ASSERT_TRUE(read_state);
  EXPECT_EQ(write_json(*read_state), write_json(state));
  EXPECT_EQ(scalar("SELECT updated_at FROM task_chain"), "2026-03-02T10:01:00.000Z");

  // A later context keeps the counters and the lease; a null overwrites.
  context.title = std::nullopt;
  ASSERT_TRUE(save_chain_context(store(), context, "2026-03-02T10:02:00.000Z"));
  EXPECT_EQ(write_json(*chain_counters(store(), "t1")), write_json(state));
  EXPECT_EQ(scalar("SELECT title FROM task_chain"), "NULL");

  // A record without a lease frees the chain.
  state.leased_until = std::nullopt;
  ASSERT_TRUE(save_chain_counters(store(), state, "2026-03-02T10:03:00.000Z"));
  EXPECT_EQ(scalar("SELECT leased_until FROM task_chain"), "NULL");

  context.model = std::nullopt;
  ASSERT_TRUE(save_chain_context(store(), context, kNow));
  EXPECT_FALSE(chain_context_row(store(), "t1")->has_value());

  ASSERT_TRUE(clear_chain(store(), "t1"));
  // The read comes before the count on purpose: it answers zeros for the cleared task, and the
  // count shows that it created no row.
  EXPECT_EQ(chain_counters(store(), "t1")->no_progress_runs, 0u);
  EXPECT_EQ(count("task_chain"), 0);
}

TEST(ChainJson, ReadsCountersStrictlyAndArraysOfTheirFullLength) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "ok" or the error
  };
  // An error's column is where the offending value ends: "-1" fills columns 32 and 33. 4294967296
  // is one above the largest accepted counter. Keys that may be null can be left out of an object,
  // but an array must have all eight places, so seven values fail although the eighth would be
  // null.
  const Case cases[] = {
      {R"({"taskId":"t","noProgressRuns":1,"autoAttempts":0,"attempts":0})", "ok"},
      {R"({"taskId":"t","noProgressRuns":-1,"autoAttempts":0,"attempts":0})",
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 33"},
      {R"({"taskId":"t","noProgressRuns":1.5,"autoAttempts":0,"attempts":0})",
       "invalid type: floating point `1.5`, expected an integer from 0 to 4294967295 at line 1 "
       "column 34"},
      {R"({"taskId":"t","noProgressRuns":4294967296,"autoAttempts":0,"attempts":0})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 "
       "column 41"},
      {R"({"taskId":"t","autoAttempts":0,"attempts":0})",
       "missing field `noProgressRuns` at line 1 column 44"},
      {R"(["t",0,0,null,null,null,0,null])", "ok"},
      {R"(["t",0,0,null,null,null,0])",
       "invalid length 7, expected struct ChainState with 8 elements at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = read_json_text<ChainState>(c.text);
    EXPECT_EQ(state ? std::string("ok") : state.error(), c.want);
    if (state) {
      EXPECT_EQ(state->last_error, std::nullopt);
    }
  }
  auto context = read_json_text<ChainContext>(R"(["t","a","m",null,null,null,"{}"])");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->baton, std::optional<std::string>("{}"));
}

}  // namespace
}  // namespace kelm::agents
