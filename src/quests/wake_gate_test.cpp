/*
 * Checks the order of the wake rules, the cooldown waits, the duration phrases and the JSON form
 * of a decision. Tables pair each input with its full expected result, and elapsed times are given
 * as plain numbers, so no case waits or reads a clock.
 */
#include "quests/wake_gate.h"

#include <gtest/gtest.h>

namespace kelm::quests {
namespace {

using agents::WakeCheckInput;
using agents::WakeReason;

// Repeated here because the gate's own minute constant sits in an unnamed namespace.
constexpr std::uint64_t kMin = 60000;

TEST(CheckWake, TheFirstRuleThatAppliesDecides) {
  struct Case {
    std::string_view name;
    WakeCheckInput in;
    bool run;
    std::optional<std::string> because;
    std::optional<std::uint64_t> retry;
  };
  using R = WakeReason;
  // The 2 is written out, so a change to kMaxAutoContinue fails this test until the phrase is
  // changed as well.
  const std::string stopped = "stopped after 2 attempts that produced nothing";
  // The inputs are filled by position: reason, finished, running, open blockers, runs without
  // progress, milliseconds since the last run, automatic attempts. Several neighbours are numbers,
  // so a reordered struct could still compile with values in the wrong place. An empty sixth value
  // means no last run is known, while 0 means one has only just ended.
  const std::vector<Case> cases = {
      {"finished and running", {R::kHuman, true, true, 0, 0, {}, 0}, false, "this task is finished", {}},
      {"running", {R::kHuman, false, true, 0, 0, {}, 0}, false, "a run is already going", {}},
      {"one blocker", {R::kHuman, false, false, 1, 0, {}, 0}, false, "waiting on 1 unfinished task", {}},
      {"three blockers", {R::kManual, false, false, 3, 0, {}, 0}, false,
       "waiting on 3 unfinished tasks", {}},
      {"human passes the limits", {R::kHuman, false, false, 0, 9, 0, 5}, true, {}, {}},
      {"manual passes the limits", {R::kManual, false, false, 0, 9, 0, 5}, true, {}, {}},
      {"timer out of attempts", {R::kTimer, false, false, 0, 0, {}, 2}, false, stopped, {}},
      {"agent with one of each", {R::kAgent, false, false, 0, 1, 0, 1}, true, {}, {}},
      {"two runs, just ran", {R::kTimer, false, false, 0, 2, 0, 0}, false,
       "no progress in 2 runs — trying again in 2m", 2 * kMin},
      {"two runs, a minute ago", {R::kTimer, false, false, 0, 2, kMin, 0}, false,
       "no progress in 2 runs — trying again in 1m", kMin},
      {"two runs, the wait is over", {R::kAgent, false, false, 0, 2, 2 * kMin, 0}, true, {}, {}},
      {"two runs, no last run", {R::kAgent, false, false, 0, 2, {}, 0}, true, {}, {}},
      {"three runs", {R::kTimer, false, false, 0, 3, 0, 0}, false,
       "no progress in 3 runs — trying again in 4m", 4 * kMin},
      {"four runs", {R::kTimer, false, false, 0, 4, 0, 0}, false,
       "no progress in 4 runs — trying again in 8m", 8 * kMin},
      {"five runs", {R::kTimer, false, false, 0, 5, 0, 0}, false,
       "no progress in 5 runs — trying again in 16m", 16 * kMin},
      {"six runs", {R::kTimer, false, false, 0, 6, 0, 0}, false,
       "no progress in 6 runs — trying again in 30m", 30 * kMin},
      {"a thousand runs", {R::kTimer, false, false, 0, 1000, 0, 0}, false,
       "no progress in 1000 runs — trying again in 30m", 30 * kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WakeDecision d = check_wake(c.in);
    EXPECT_EQ(d.run, c.run);
    // Also holds a permitted run to having no phrase, as its expected value is empty.
    EXPECT_EQ(d.because, c.because);
    EXPECT_EQ(d.retry_in_ms, c.retry);
  }
}

TEST(FormatDuration, TwoUnitsAtMost) {
  struct Case {
    std::int64_t ms;
    std::string_view want;
  };
  // Values sit on both sides of each change of unit, such as 59999 and 60000. At 90000000, one day
  // leaves 3600000, hence "1d 1h". The smallest integer must give "now" before any division, and
  // the largest shows that days have no upper unit.
  const Case cases[] = {
      {-5, "now"},           {0, "now"},           {1, "under a minute"},
      {59999, "under a minute"}, {60000, "1m"},    {3599999, "59m"},
      {3600000, "1h 0m"},    {5400000, "1h 30m"},  {86399999, "23h 59m"},
      {86400000, "1d 0h"},   {90000000, "1d 1h"},
      {std::numeric_limits<std::int64_t>::min(), "now"},
      {std::numeric_limits<std::int64_t>::max(), "106751991167d 7h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_duration(c.ms), c.want);
  }
}

// Empty optionals are written as null rather than left out, so a reader finds all three keys even
// when the run is allowed.
TEST(WakeDecision, WritesEveryKey) {
  EXPECT_EQ(write_json(check_wake({WakeReason::kHuman, false, false, 0, 0, {}, 0})).dump(),
            R"({"run":true,"because":null,"retryInMs":null})");
}

}  // namespace
}  // namespace kelm::quests
