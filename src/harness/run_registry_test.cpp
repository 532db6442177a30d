/*
 * Exercises the lifetime rules of the registry and the queues of a single control. The registry
 * tests use a local RunRegistry, so they share nothing with the process-wide one, and they end
 * registrations by scope, reset or assignment to see what find_run still returns. The control
 * tests cover cancelling, steering and approvals, with one test pushing from several threads.
 */
#include "harness/run_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelm::harness {
namespace {

TEST(RunRegistry, FindsARunOnlyWhileItIsRegistered) {
  RunRegistry registry;
  EXPECT_EQ(registry.find_run("r1"), nullptr);
  {
    // The registration must be held in a variable: a discarded temporary would unregister the run
    // at the end of the statement.
    auto registration = registry.register_run("r1");
    auto found = registry.find_run("r1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found.get(), &registration.control());
    EXPECT_EQ(registry.find_run("r2"), nullptr);
  }
  EXPECT_EQ(registry.find_run("r1"), nullptr);
}

TEST(RunRegistry, ANewerTurnUnderTheSameIdSurvivesTheOlderOnesEnd) {
  RunRegistry registry;
  // Held by pointer so that it can end before `newer`; plain locals are destroyed in reverse order
  // of declaration.
  auto older = std::make_unique<RunRegistration>(registry.register_run("r"));
  auto newer = registry.register_run("r");
  older.reset();
  auto found = registry.find_run("r");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), &newer.control());
}

TEST(RunRegistry, MovedRegistrationKeepsTheRunUntilTheLastOwnerEnds) {
  RunRegistry registry;
  RunRegistration outer;
  {
    auto inner = registry.register_run("r");
    // The move clears the registry pointer in `inner`, so its destructor at the end of the scope
    // removes nothing.
    outer = std::move(inner);
  }
  EXPECT_NE(registry.find_run("r"), nullptr);
  // Move assignment releases the registration held so far before it takes over the empty one.
  outer = RunRegistration();
  EXPECT_EQ(registry.find_run("r"), nullptr);
}

TEST(RunControl, CancelFlagIsSetOnce) {
  RunControl control("r");
  EXPECT_FALSE(control.cancelled());
  control.cancel();
  control.cancel();
  EXPECT_TRUE(control.cancelled());
}

TEST(RunControl, SteeringKeepsArrivalOrderAndDrains) {
  RunControl control("r");
  control.push_steering("first");
  control.push_steering("second");
  EXPECT_EQ(control.take_steering(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(control.take_steering().empty());
}

TEST(RunControl, AnApprovalIsDeliveredOnceAndOnlyToItsCallId) {
  RunControl control("r");
  std::vector<std::pair<std::string, bool>> delivered;
  control.wait_for_approval("c1", [&](bool ok) { delivered.emplace_back("c1", ok); });
  control.wait_for_approval("c2", [&](bool ok) { delivered.emplace_back("c2", ok); });

  EXPECT_FALSE(control.answer_approval("c3", true));
  EXPECT_TRUE(delivered.empty());

  EXPECT_TRUE(control.answer_approval("c2", false));
  // Already answered: nothing is delivered a second time.
  EXPECT_FALSE(control.answer_approval("c2", true));

  EXPECT_TRUE(control.answer_approval("c1", true));
  EXPECT_EQ(delivered, (std::vector<std::pair<std::string, bool>>{{"c2", false}, {"c1", true}}));
}

TEST(RunControl, ADecisionMayRegisterTheNextApprovalFromItsCallback) {
  RunControl control("r");
  bool second = false;
  control.wait_for_approval("c1", [&](bool) {
    // Registering takes the control's mutex, which is not recursive, so this works only because
    // answer_approval has let go of it before the callback runs.
    control.wait_for_approval("c2", [&](bool ok) { second = ok; });
  });
  EXPECT_TRUE(control.answer_approval("c1", true));
  EXPECT_TRUE(control.answer_approval("c2", true));
  EXPECT_TRUE(second);
}

TEST(RunControl, ConcurrentSteeringLosesNoText) {
  RunControl control("r");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&control] {
      for (int i = 0; i < 250; ++i) control.push_steering("x");
    });
  }
  // Joining first makes every push complete before the count: 4 threads times 250 texts is 1000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(control.take_steering().size(), 1000u);
}

}  // namespace
}  // namespace kelm::harness
