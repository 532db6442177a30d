/*
 * Shows toasts through show_toast on a notification service from the support code, then checks
 * what that service recorded and what its clicks set off. The fixture fetches the service before
 * each test and the tests share its record, so a toast is found again by a title that no other
 * test uses. Handlers run on another thread, which is why they touch atomics and the tests poll
 * for their effect.
 */
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/notification_service.h"

namespace kelm::platform {
namespace {

using namespace std::chrono_literals;

// The recorded toast with this title; the service is shared by every test of the process.
std::optional<support::RecordedToast> toast_titled(support::NotificationService& service,
                                                   std::string_view title) {
  auto rows = service.recorded();
  if (!rows) return std::nullopt;
  // From the back, so the last row wins when several share the title.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (it->title == title) return *it;
  }
  return std::nullopt;
}

// The condition is tried before the clock, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Toasts : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests may use service_ without a null check.
  void SetUp() override {
    auto started = support::NotificationService::ensure_in_process();
    ASSERT_TRUE(started) << started.error();
    service_ = *started;
  }
  support::NotificationService* service_ = nullptr;
};

TEST_F(Toasts, ShowsTheTitleAsWrittenAndTheBodyEscapedFromTheProgramsIdentifier) {
  ASSERT_TRUE(show_toast({"Invoice <overdue> & more", "<b>Pay</b> at <a href='x'>here</a> & \"now\"", [] {}}));
  auto toast = toast_titled(*service_, "Invoice <overdue> & more");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->body, "&lt;b&gt;Pay&lt;/b&gt; at &lt;a href=&apos;x&apos;&gt;here&lt;/a&gt; &amp; &quot;now&quot;");
  EXPECT_EQ(toast->app, "app.kelm.desktop");
  EXPECT_EQ(toast->desktop_entry, "app.kelm.desktop");
  ASSERT_GE(toast->actions.size(), 2u);
  EXPECT_EQ(toast->actions[0], "default");
}

TEST_F(Toasts, TextThatIsNotUtf8IsRepairedRatherThanDropped) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a space follows, so that one byte
  // becomes U+FFFD (EF BF BD) and the rest stays.
  ASSERT_TRUE(show_toast({"Bytes", std::string("caf\xe9 ok"), {}}));
  auto toast = toast_titled(*service_, "Bytes");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->body, "caf\xef\xbf\xbd ok");
  EXPECT_TRUE(toast->actions.empty()) << "a toast without a click handler offers no click";
}

TEST_F(Toasts, ARefusedToastFailsWithTheServicesReasonAndTheNextOneShows) {
  ASSERT_TRUE(service_->refuse_next());
  auto refused = show_toast({"Refused one", "body", [] {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the desktop did not show the notification: ")) << refused.error();
  EXPECT_NE(refused.error().find("too many notifications"), std::string::npos) << refused.error();
  EXPECT_FALSE(toast_titled(*service_, "Refused one"));
  EXPECT_TRUE(show_toast({"Shown after", "body", {}}));
}

TEST_F(Toasts, AClickRunsTheToastsOwnHandlerOffTheCallersThread) {
  std::atomic<int> first{0}, second{0};
  std::atomic<std::thread::id> ran_on{};
  ASSERT_TRUE(show_toast({"Click me", "one", [&] {
                            // Stored before the count goes up, so a test that sees first at 1 also
                            // sees the thread.
                            ran_on = std::this_thread::get_id();
                            ++first;
                          }}));
  ASSERT_TRUE(show_toast({"Not me", "two", [&] { ++second; }}));
  auto toast = toast_titled(*service_, "Click me");
  ASSERT_TRUE(toast);
  ASSERT_TRUE(service_->click(toast->id));
  EXPECT_TRUE(eventually([&] { return first == 1; }));
  // Time for a second run, or for the other toast's handler, to show before the counts are
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST_F(Toasts, AClickAfterTheGateClosedRunsNothing) {
  std::atomic<int> clicks{0};
  auto gate = std::make_unique<ClickGate>();
  ASSERT_TRUE(show_toast({"Gated", "body", gate->guard([&] { ++clicks; })}));
  ASSERT_TRUE(show_toast({"Gated later", "body", gate->guard([&] { ++clicks; })}));
  auto open = toast_titled(*service_, "Gated");
  auto closed = toast_titled(*service_, "Gated later");
  ASSERT_TRUE(open && closed);
  ASSERT_TRUE(service_->click(open->id));
  // This run shows that the guarded handler works while the gate is open, so the later silence is
  // the gate's doing.
  ASSERT_TRUE(eventually([&] { return clicks == 1; }));
  gate.reset();
  ASSERT_TRUE(service_->click(closed->id));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kelm::platform
