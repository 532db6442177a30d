/*
 * Checks how a subject line is sorted into an alert kind, how codes and labels are read and
 * written, and how a later message settles an alert. The first two tests call plain functions on
 * fixed texts. The resolution tests put mail into the fixture's store and then ask find_resolution
 * about the alert "a". Mail ages count back from now_, so a smaller age means a later message.
 */
#include "scheduler/alert_rules.h"

#include <gtest/gtest.h>

#include "scheduler/notify_fixture.h"

namespace kelm::scheduler {
namespace {

// Gives "no kind" a text of its own, so that one column of a case table can hold either outcome.
std::string code_or_none(std::optional<AlertKind> kind) {
  return kind ? std::string(alert_code(*kind)) : "none";
}

TEST(AlertKind, OnlyMachineMailIsTestedAndTheEarliestRuleWins) {
  struct Case {
    std::string_view noise_class;
    std::string_view subject;
    std::string_view want;
  };
  // The first three subjects would match but for their class. "Payment failed: build failed" fits
  // two kinds and yields payment_failed, which stands before build_failed in the enum. "Countdown
  // to launch" holds "down" only inside a longer word and must not count as an outage.
  const Case cases[] = {
      {"human", "Security alert", "none"},
      {"marketing", "Security alert", "none"},
      {"", "Security alert", "none"},
      {"notification", "Security alert", "security"},
      {"transactional", "New sign-in to your account", "security"},
      {"notification", "Payment failed: build failed", "payment_failed"},
      {"notification", "api.example is down", "down"},
      {"notification", "Incident #42 opened for api", "down"},
      {"transactional", "Your invoice is past due", "payment_failed"},
      {"notification", "Build #91 failed on main", "build_failed"},
      {"notification", "Your domain acme.example expires in 3 days", "expiring"},
      {"transactional", "You have a new order", "order"},
      {"transactional", "Order #1234 has been placed", "order"},
      {"notification", "New form submission from the site", "lead"},
      {"notification", "Someone requested a demo", "lead"},
      {"notification", "Weekly digest", "none"},
      {"notification", "SECURITY NOTICE", "security"},
      {"notification", "Countdown to launch", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noise_class) + ": " + std::string(c.subject));
    EXPECT_EQ(code_or_none(alert_kind(c.noise_class, c.subject)), c.want);
  }
}

TEST(AlertKind, CodesLabelsAndUnknownTexts) {
  // "quest" is no kind and "Security" differs in case, so both are dropped. The three left keep
  // the order of the input, which puts order before security although the rule order is the
  // reverse.
  const std::vector<std::string> codes = {"order", "quest", "security", "Security", "lead"};
  auto kinds = parse_notify_kinds(codes);
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], AlertKind::kOrder);
  EXPECT_EQ(kinds[1], AlertKind::kSecurity);
  EXPECT_EQ(kinds[2], AlertKind::kLead);
  EXPECT_EQ(notify_kind_labels({{AlertKind::kSecurity, 2}, {AlertKind::kPaymentFailed, 1}}),
            (std::vector<std::string>{"2 × security alert", "1 × a payment failed"}));
  EXPECT_TRUE(alert_urgent(AlertKind::kDown));
  EXPECT_FALSE(alert_urgent(AlertKind::kBuildFailed));
}

class Resolution : public testing::NotifyStore {};

TEST_F(Resolution, ALaterSettlingMessageWithinThreeDaysIsFound) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view name;
    Mail later;
    std::string_view want;
  };
  // Old enough that even a message sent 96 hours after the alert still lies in the past, at an age
  // of 4 hours.
  const auto alert_age = 100h;
  // The window excludes the instant of the alert and includes the one 72 hours later. A subject
  // that itself reads as the same alert does not settle it, even when it also holds a settling
  // phrase. The own reply counts through its thread "t-a", although its sender differs and it has
  // no noise class.
  const Case cases[] = {
      {"same sender two days later",
       {.id = "r1", .subject = "Payment received", .age = alert_age - 48h}, "Payment received"},
      {"same sender four days later",
       {.id = "r1", .subject = "Payment received", .age = alert_age - 96h}, "none"},
      {"exactly 72 hours later",
       {.id = "r1", .subject = "Payment received", .age = alert_age - 72h}, "Payment received"},
      {"at the same instant", {.id = "r1", .subject = "Payment received", .age = alert_age}, "none"},
      {"a repeat of the alert that also reads as settled",
       {.id = "r1", .subject = "Payment failed, payment received?", .age = alert_age - 1h}, "none"},
      {"same thread, other sender, own reply",
       {.id = "r1", .subject = "Re: has been paid", .noise_class = std::nullopt,
        .direction = "out", .age = alert_age - 1h, .thread = "t-a", .from = "me@acme.example"},
       "Re: has been paid"},
      {"sender compared trimmed and case-blind",
       {.id = "r1", .subject = "Thanks for your payment", .age = alert_age - 1h,
        .from = "  ALERTS@Service.Example "},
       "Thanks for your payment"},
      {"unrelated sender and thread",
       {.id = "r1", .subject = "Payment received", .age = alert_age - 1h, .from = "x@other.example"},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids "a" and "r1", and a message left from an earlier case could settle
    // this one.
    exec("DELETE FROM messages");
    add({.id = "a", .subject = "Payment failed", .age = alert_age});
    add(c.later);
    const std::string received = format_rfc3339(now_ - alert_age);
    auto found = find_resolution(store(), AlertKind::kPaymentFailed, "a", "t-a",
                                 "alerts@service.example", received);
    EXPECT_EQ(found.value_or("none"), c.want);
  }
}

TEST_F(Resolution, EarliestSettlingMessageWinsAndSomeKindsAreNeverSettled) {
  using namespace std::chrono_literals;
  // The later message r2 is added before r1, so the order of insertion cannot produce the expected
  // answer: r1 came 2 hours after the alert, r2 came 8 hours after it.
  add({.id = "a", .subject = "api is down", .age = 10h});
  add({.id = "r2", .subject = "api is back up", .age = 2h});
  add({.id = "r1", .subject = "[resolved] api", .age = 8h});
  const std::string received = format_rfc3339(now_ - 10h);
  EXPECT_EQ(find_resolution(store(), AlertKind::kDown, "a", "t-a", "alerts@service.example",
                            received)
                .value_or("none"),
            "[resolved] api");
  for (AlertKind kind : {AlertKind::kSecurity, AlertKind::kLead}) {
    EXPECT_FALSE(find_resolution(store(), kind, "a", "t-a", "alerts@service.example", received));
  }
  // The same call with a readable time finds r1 above, so only the unreadable time can make this
  // one come back empty.
  EXPECT_FALSE(find_resolution(store(), AlertKind::kDown, "a", "t-a", "alerts@service.example",
                               "yesterday"));
}

}  // namespace
}  // namespace kelm::scheduler
