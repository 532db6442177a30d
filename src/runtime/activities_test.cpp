/*
 * Drives the activity list through its public functions and reads the result back with
 * activity_snapshot, the JSON form or a guard's id. The list belongs to the whole process, so a
 * test that left an entry behind would fail the next one's SetUp. Tests that check times fix the
 * clock before the call whose time matters. The coroutine test runs its own io_context on the test
 * thread, without a Runtime.
 */
#include "runtime/activities.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/time.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;

// Every test ends what it registers, so each starts from an empty registry.
class ActivitiesTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so a leftover entry is not mistaken for that
  // test's own result.
  void SetUp() override { ASSERT_TRUE(activity_snapshot().empty()); }
  // Runs even when an ASSERT left the test early, so a fixed time never leaks into the next test.
  void TearDown() override { clear_test_now(); }
};

TimePoint at(std::string_view text) { return parse_rfc3339(text).value(); }

TEST_F(ActivitiesTest, FirstRegistrationOfAProcessGetsIdOne) {
  // A fresh process: the other tests of this one have registered already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the binary again for this one test, whereas a plain fork would
  // inherit the ids already used. The exit code carries the verdict out of the child; the parent
  // registers nothing and has nothing to end.
  EXPECT_EXIT(
      {
        const auto id = register_activity(ActivityPass::kMail, "Checking for new mail",
                                          std::nullopt, std::nullopt);
        std::exit(id == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ActivitiesTest, ConcurrentRegistrationsGetDistinctIncreasingIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // Sized before the threads start: each thread appends only to its own inner list, so the ids
  // need no lock.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i)
        ids[t].push_back(
            register_activity(ActivityPass::kTriage, "Reading", std::nullopt, std::nullopt));
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> distinct;
  for (const auto& list : ids) {
    // One thread's ids grow with every registration it makes.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    distinct.insert(list.begin(), list.end());
  }
  // The set drops repeats, so one id given twice would leave 1599 instead of 8 * 200 = 1600. The
  // sorted check above would let equal neighbours pass.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(activity_snapshot().size(), static_cast<std::size_t>(kThreads * kEach));
  for (auto id : distinct) end_activity(id);
  EXPECT_TRUE(activity_snapshot().empty());
}

TEST_F(ActivitiesTest, SnapshotListsTheLaterRegistrationFirstInThePageForm) {
  set_test_now(at("2026-03-02T09:15:00.250Z"));
  const auto mail = register_activity(ActivityPass::kMail, "Checking for new mail",
                                      "ann@example.org", std::nullopt);
  set_test_now(at("2026-03-02T09:15:01Z"));
  const auto triage =
      register_activity(ActivityPass::kTriage, "Reading", "Budget \"Q3\"", "claude-sonnet");
  set_activity_progress(triage, 3, 12);

  const auto snapshot = activity_snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  // Comparing the dumped text also pins the key order, the escaped quotes and the milliseconds:
  // 09:15:01Z comes out as 09:15:01.000Z.
  EXPECT_EQ(
      write_json(snapshot[0]).dump(),
      R"({"pass":"triage","what":"Reading","subject":"Budget \"Q3\"","model":"claude-sonnet",)"
      R"("step":[3,12],"since":"2026-03-02T09:15:01.000Z"})");
  EXPECT_EQ(write_json(snapshot[1]).dump(),
            R"({"pass":"mail","what":"Checking for new mail","subject":"ann@example.org",)"
            R"("model":null,"step":null,"since":"2026-03-02T09:15:00.250Z"})");
  end_activity(mail);
  end_activity(triage);
}

TEST_F(ActivitiesTest, EachPassReachesThePageAsItsKey) {
  const struct {
    ActivityPass pass;
    std::string_view key;
  } cases[] = {{ActivityPass::kMail, "mail"},
               {ActivityPass::kSummarise, "summarise"},
               {ActivityPass::kTriage, "triage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A guard, because a failing ASSERT below returns at once; it also empties the list before the
    // next round expects exactly one entry.
    ActivityGuard guard(register_activity(c.pass, "Working", std::nullopt, std::nullopt));
    const auto snapshot = activity_snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].kind, c.pass);
    EXPECT_EQ(write_json(snapshot[0]).at("pass"), c.key);
  }
  EXPECT_TRUE(activity_snapshot().empty());
}

TEST_F(ActivitiesTest, UpdateMovesSinceAndSubjectWhileProgressKeepsThem) {
  set_test_now(at("2026-03-02T09:00:00Z"));
  const auto id =
      register_activity(ActivityPass::kSummarise, "Summarising", "First chain", std::nullopt);

  // The clock moves on five minutes first, so a progress call that touched since would show 09:05
  // instead of 09:00.
  set_test_now(at("2026-03-02T09:05:00Z"));
  set_activity_progress(id, 1, 4);
  auto snapshot = activity_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].since, "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(snapshot[0].subject, "First chain");
  EXPECT_EQ(snapshot[0].step, (ActivityStep{1, 4}));

  set_test_now(at("2026-03-02T09:06:00Z"));
  update_activity(id, std::nullopt, 2, 4);
  snapshot = activity_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].since, "2026-03-02T09:06:00.000Z");
  EXPECT_EQ(snapshot[0].subject, std::nullopt);
  EXPECT_EQ(snapshot[0].step, (ActivityStep{2, 4}));
  end_activity(id);
}

TEST_F(ActivitiesTest, EndingRemovesOnlyThatActivityAndUnknownIdsChangeNothing) {
  const auto first =
      register_activity(ActivityPass::kMail, "Checking for new mail", "a@x.org", std::nullopt);
  const auto second =
      register_activity(ActivityPass::kMail, "Downloading message text", "a@x.org", std::nullopt);
  const auto third =
      register_activity(ActivityPass::kTriage, "Reading", std::nullopt, std::nullopt);

  end_activity(second);
  end_activity(second);
  // An id not handed out yet, unlike second, which was valid once.
  end_activity(third + 1000);
  set_activity_progress(second, 1, 2);
  update_activity(second, "gone", 1, 2);

  const auto snapshot = activity_snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].label, "Reading");
  EXPECT_EQ(snapshot[1].label, "Checking for new mail");
  // The calls on the ended id must not land on a neighbour: first still has no step.
  EXPECT_EQ(snapshot[1].step, std::nullopt);
  end_activity(first);
  end_activity(third);
  EXPECT_TRUE(activity_snapshot().empty());
}

boost::asio::awaitable<void> long_work(bool* registered) {
  // The guard lives in the coroutine's frame, so destroying the suspended frame ends the activity.
  ActivityGuard guard(register_activity(ActivityPass::kMail, "Downloading message text",
                                        std::nullopt, std::nullopt));
  *registered = true;
  // Never fires: the work is dropped while it waits.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 24h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(ActivitiesTest, DroppedWorkLeavesNoActivityBehind) {
  bool registered = false;
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, long_work(&registered), boost::asio::detached);
    // poll runs what is ready and returns, leaving the coroutine suspended at its timer; run would
    // wait for the 24 hours.
    context.poll();
    // Without these two checks the final one would also pass for work that never started.
    ASSERT_TRUE(registered);
    ASSERT_EQ(activity_snapshot().size(), 1u);
    // Destroying the context destroys the suspended work, as the pass time limit does.
  }
  EXPECT_TRUE(activity_snapshot().empty());
}

TEST_F(ActivitiesTest, GuardEndsOnceAndMovesItsActivity) {
  ActivityGuard outer;
  {
    ActivityGuard inner(register_activity(ActivityPass::kMail, "Checking for new mail",
                                          std::nullopt, std::nullopt));
    // The id moves to outer and leaves 0 in inner, so inner's destructor at the closing brace ends
    // nothing.
    outer = std::move(inner);
  }
  EXPECT_EQ(activity_snapshot().size(), 1u);
  outer.end();
  outer.end();
  EXPECT_EQ(outer.id(), 0u);
  EXPECT_TRUE(activity_snapshot().empty());
}

}  // namespace
}  // namespace kelm::runtime
