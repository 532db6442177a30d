// The day's brief lock against the account service stand-in: answers sorted into acquired, held
// elsewhere and done, dates refused before anything is sent, one re-registration when the service
// no longer knows this computer, and two computers arbitrated by the service.

#include "devices/brief_lock.h"

#include <gtest/gtest.h>

#include "devices/devices_fixture.h"

namespace kelm::devices {
namespace {

std::string lock_body(std::string_view state, std::string_view acquired) {
  std::string body = R"({"lock":{"for_date":"2026-03-02","state":")" + std::string(state) +
                     R"(","device_id":"d1","device_name":"Desk","acquired_at":"a","expires_at":"e"})";
  if (!acquired.empty()) body += R"(,"acquired":)" + std::string(acquired);
  return body + "}";
}

enum class Want { kAcquired, kHeld, kDone, kError };

Want sort(const CloudResult<LockOutcome>& outcome) {
  if (!outcome) return Want::kError;
  if (std::holds_alternative<Acquired>(*outcome)) return Want::kAcquired;
  if (std::holds_alternative<HeldElsewhere>(*outcome)) return Want::kHeld;
  return Want::kDone;
}

TEST(LockAnswer, DoneWinsThenA200NotRefusedIsAcquiredElseHeldElsewhere) {
  struct Case {
    int status;
    std::string body;
    Want want;
  };
  const Case cases[] = {
      {200, lock_body("done", "true"), Want::kDone},
      {200, lock_body("held", ""), Want::kAcquired},
      {200, lock_body("held", "null"), Want::kAcquired},
      {200, lock_body("held", "true"), Want::kAcquired},
      {200, lock_body("held", "false"), Want::kHeld},
      {409, lock_body("held", "true"), Want::kHeld},
      {409, lock_body("done", ""), Want::kDone},
      {409, "not json", Want::kError},
      {201, lock_body("held", "true"), Want::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(sort(read_lock_answer(c.status, c.body)), c.want);
  }
  auto unreadable = read_lock_answer(409, "not json");
  EXPECT_TRUE(unreadable.error().message.starts_with(
      "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."));
  auto other = read_lock_answer(201, lock_body("held", "true"));
  EXPECT_FALSE(other.error().message.starts_with("Kelm's account service sent an answer"));
  // completed_at may be absent or null; device_name may not be null.
  EXPECT_TRUE(read_lock_answer(200, R"({"lock":{"for_date":"d","state":"s","device_id":"i","device_name":"n",)"
                                    R"("acquired_at":"a","expires_at":"e","completed_at":null}})"));
  EXPECT_FALSE(read_lock_answer(200, R"({"lock":{"for_date":"d","state":"s","device_id":"i","device_name":null,)"
                                     R"("acquired_at":"a","expires_at":"e"}})"));
}

using BriefLock = testing::DevicesTest;

TEST_F(BriefLock, ADateThatIsNotADayIsRefusedBeforeAnythingIsSent) {
  sign_in();
  for (std::string date : {"2026-02-30", "20260302", "2026-3-02", "2026-03-02/../x", ""}) {
    SCOPED_TRACE(date);
    auto acquired = run(acquire_brief_lock(store(), auth_, date));
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().message, "not a date: " + date);
    auto completed = run(complete_brief_lock(store(), auth_, date));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().message, "not a date: " + date);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BriefLock, OneComputerWritesTheDaysBriefAndTheOtherLearnsWho) {
  sign_in();
  // Two computers: each its own store and its own key in the keyring (the first one's key is
  // cleared after it registered, so the second registers as a device of its own).
  auto first = run(register_device(store(), auth_));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
  auto other_store = store::open_store(dir_ / "other.sqlite3");
  ASSERT_TRUE(other_store);
  support::ScopedEnv laptop("HOSTNAME", "laptop");
  auto second = run(register_device(**other_store, auth_));
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_NE(first->id, second->id);

  auto taken = run(acquire_brief_lock(store(), auth_, "2026-03-02"));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(std::holds_alternative<Acquired>(*taken));

  auto refused = run(acquire_brief_lock(**other_store, auth_, "2026-03-02"));
  ASSERT_TRUE(refused) << refused.error().message;
  ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*refused));
  EXPECT_EQ(std::get<HeldElsewhere>(*refused).lock.device_name, "founder-desk");
  EXPECT_EQ(std::get<HeldElsewhere>(*refused).lock.expires_at, std::get<Acquired>(*taken).lock.expires_at);

  auto not_mine = run(complete_brief_lock(**other_store, auth_, "2026-03-02"));
  ASSERT_FALSE(not_mine);
  EXPECT_EQ(not_mine.error().kind, CloudError::Kind::Refused);
  EXPECT_EQ(not_mine.error().message, kTookOver);

  auto completed = run(complete_brief_lock(store(), auth_, "2026-03-02"));
  ASSERT_TRUE(completed) << completed.error().message;
  EXPECT_EQ(completed->lock.state, "done");
  auto settled = run(acquire_brief_lock(**other_store, auth_, "2026-03-02"));
  ASSERT_TRUE(settled);
  ASSERT_TRUE(std::holds_alternative<Done>(*settled));
  EXPECT_EQ(std::get<Done>(*settled).lock.device_name, "founder-desk");

  // Another day is free for the other computer.
  auto next_day = run(acquire_brief_lock(**other_store, auth_, "2026-03-03"));
  ASSERT_TRUE(next_day);
  EXPECT_TRUE(std::holds_alternative<Acquired>(*next_day));
}

TEST_F(BriefLock, AComputerTheServiceForgotRegistersOnceAndAsksAgainWithItsNewId) {
  sign_in();
  auto device = run(register_device(store(), auth_));
  ASSERT_TRUE(device);
  served_.forget_device(device->id);

  auto taken = run(acquire_brief_lock(store(), auth_, "2026-03-02"));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(std::holds_alternative<Acquired>(*taken));
  const std::string new_id = setting(store::kDevicesDeviceId);
  EXPECT_NE(new_id, device->id);
  EXPECT_EQ(std::get<Acquired>(*taken).lock.device_id, new_id);
  const auto locks = service_.requests_to(standins::Face::Api, "/v1/brief-lock/2026-03-02");
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(locks[0].body)["device_id"], device->id);
  EXPECT_EQ(nlohmann::json::parse(locks[1].body)["device_id"], new_id);
  EXPECT_EQ(served_.registrations().size(), 2u);

  // A second 404 goes to the service's error: there is no third attempt.
  service_.script(standins::Face::Api, "POST", "/v1/brief-lock/2026-03-04",
                  {support::json_reply(410, R"({"error":"gone"})"), support::json_reply(404, R"({"error":"gone"})")});
  auto gone = run(acquire_brief_lock(store(), auth_, "2026-03-04"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CloudError::Kind::NotFound) << gone.error().message;
  EXPECT_EQ(service_.requests_to(standins::Face::Api, "/v1/brief-lock/2026-03-04").size(), 2u);
}

}  // namespace
}  // namespace kelm::devices
