#include "scheduler/chain_job.h"

#include <gtest/gtest.h>

#include "agents/task_chain.h"
#include "core/time.h"
#include "scheduler/pass_fixture.h"

namespace kelm::scheduler {
namespace {

using namespace std::chrono_literals;

class ChainJob : public testing::PassProgram {
 protected:
  // A waiting chain for the task, due since `since`.
  void waiting(const std::string& task, TimePoint since) {
    agents::ChainState state;
    state.task_id = task;
    state.next_allowed_at = format_rfc3339(since);
    ASSERT_TRUE(agents::save_chain_counters(store(), state, format_rfc3339(since)));
  }

  std::vector<std::string> woken_events() {
    std::vector<std::string> ids;
    for (const auto& e : events()) {
      if (e.event == kChainDueEvent) ids.push_back(e.payload.get<std::string>());
    }
    return ids;
  }
};

TEST_F(ChainJob, WakesTheThreeOldestDueChainsAndLeasesThemForTenMinutes) {
  const TimePoint at = *parse_rfc3339("2026-03-02T09:00:00.000Z");
  for (int i = 0; i < 5; ++i) waiting("task-" + std::to_string(i), at - std::chrono::minutes(50 - i));
  waiting("not-yet", at + 1min);

  auto h = handle();
  auto first = chain_job(h, at);
  EXPECT_EQ(first.says, "3 woken");
  EXPECT_TRUE(first.ok);
  EXPECT_FALSE(first.more);
  EXPECT_EQ(woken_events(), (std::vector<std::string>{"task-0", "task-1", "task-2"}));
  auto leased = agents::chain_counters(store(), "task-0");
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->leased_until, "2026-03-02T09:10:00.000Z");

  // The next run, 30 seconds later, takes the other two; the leased ones are not offered again.
  EXPECT_EQ(chain_job(h, at + 30s).says, "2 woken");
  EXPECT_EQ(woken_events().size(), 5u);
  EXPECT_EQ(chain_job(h, at + 50s).says, "0 woken");
  // Once the lease has run out the task is due again.
  EXPECT_EQ(chain_job(h, at + 11min).says, "3 woken");
}

TEST_F(ChainJob, AChainLeasedByAnotherWakerIsNotCounted) {
  const TimePoint at = *parse_rfc3339("2026-03-02T09:00:00.000Z");
  waiting("mine", at - 2min);
  waiting("theirs", at - 1min);
  // Another waker holds its lease: it is neither woken nor counted, and keeps its lease.
  ASSERT_TRUE(agents::lease_chain(store(), "theirs", format_rfc3339(at), format_rfc3339(at + 5min)));
  auto h = handle();
  EXPECT_EQ(chain_job(h, at).says, "1 woken");
  EXPECT_EQ(woken_events(), (std::vector<std::string>{"mine"}));
}

TEST_F(ChainJob, WithoutAStoreItSaysNoIndex) {
  auto h = handle(std::make_shared<store::Index>(std::string("cannot open index: disk full")));
  auto outcome = chain_job(h, now());
  EXPECT_EQ(outcome.says, "no index");
  EXPECT_FALSE(outcome.ok);
}

}  // namespace
}  // namespace kelm::scheduler
