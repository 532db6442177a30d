/*
 * Runs the age pass through the scheduler's runner with an index that failed to open, to check the
 * path on which a body returns before touching any store.
 */
#include "passes/pass_bodies.h"

#include <gtest/gtest.h>

#include "scheduler/pass_fixture.h"

namespace kelm::passes {
namespace {

class PassBodies : public scheduler::testing::PassProgram {};

TEST_F(PassBodies, WithoutAStoreTheBodyRunsAndIsAnnouncedButNothingIsWritten) {
  auto closed = std::make_shared<store::Index>(std::string("cannot open index: disk full"));
  auto h = handle(closed);
  // Empty steps suffice, since only triage uses them.
  auto outcome = wait(scheduler::run_pass(h, Pass::kAge, runner_settings({})));
  EXPECT_EQ(outcome.says, "no index");
  EXPECT_FALSE(outcome.ok);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, command::Json::array({"age", "no index"}));
  EXPECT_EQ(setting("pass.age.said"), "absent");
}

}  // namespace
}  // namespace kelm::passes
