/*
 * Runs one notification pass at a time against a store and checks four things together: the
 * banners raised, the rows written to the notifications table, how far the stored watermark moves,
 * and how the outcome reads as text. The first run without a usable watermark only sets one, so a
 * case has to get that run out of the way before it adds the messages it expects alerts for.
 * Banners pile up in banners_ across runs, so a case that runs twice either clears it or counts
 * the total. The last two tests need no store and check the outcome text and the age window
 * directly.
 */
#include "scheduler/notify_pass.h"

#include <gtest/gtest.h>

#include "scheduler/notify_fixture.h"
#include "store/settings.h"

namespace kelm::scheduler {
namespace {

using namespace std::chrono_literals;

class NotifyPass : public testing::NotifyStore {
 protected:
  // A pass at 12:00 local time unless a case says otherwise.
  NotifyOutcome run(NotifyPrefs prefs = {}, std::uint16_t minute = 12 * 60) {
    // error() is evaluated only when the expectation fails, so a successful outcome never reaches
    // it. ASSERT_TRUE can't be used in a function that returns a value, so a failed pass is
    // reported here and the case goes on with an empty outcome.
    auto outcome = run_notify_pass(store(), prefs, minute, now_, shower());
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome.value_or(NotifyOutcome{});
  }
  // Call this before adding messages: whatever is in the store at this point is marked as seen and
  // raises nothing. The ASSERT leaves only this helper, so the calling test goes on even when it
  // fails.
  void start_watching() {
    auto first = run();
    ASSERT_TRUE(first.first_run);
  }
  std::string watermark() { return scalar("SELECT value FROM sync_state WHERE key = 'notify.seen_through'"); }
  // The first field switches notifications on; the second is the window that the minute given to
  // run() is held against.
  static NotifyPrefs focused(std::string_view focus) { return {true, parse_focus_hours(focus)}; }
};

TEST_F(NotifyPass, TheFirstRunMarksEverythingAlreadyHereAsSeen) {
  add({.id = "m1", .subject = "Security alert"});
  add({.id = "m2", .subject = "Payment failed"});
  auto outcome = run();
  EXPECT_TRUE(outcome.first_run);
  EXPECT_EQ(watermark(), scalar("SELECT MAX(rowid) FROM messages"));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(banners_.empty());
  EXPECT_EQ(notify_outcome_text(outcome).says, "started watching; nothing already here is news");
}

TEST_F(NotifyPass, AWatermarkThatIsNoNumberStartsOverAndAnEmptyIndexStoresZero) {
  // The leading digits do not count: "12abc" is not read as 12 but treated as no watermark at all.
  // The index is still empty here, so there is no highest rowid to store and the pass writes 0,
  // which lets the very first message count as new.
  ASSERT_TRUE(store::save_setting(store(), store::kNotifySeenThrough, "12abc"));
  EXPECT_TRUE(run().first_run);
  EXPECT_EQ(watermark(), "0");
  add({.id = "m1", .subject = "Security alert"});
  auto outcome = run();
  EXPECT_FALSE(outcome.first_run);
  EXPECT_EQ(outcome.shown, 1u);
}

TEST_F(NotifyPass, ShowsAnAlertOnceWithItsSenderSubjectAndThread) {
  start_watching();
  // The padding around the subject and the sender is deliberate: the banner body below expects
  // both trimmed.
  add({.id = "m1", .subject = "  Security alert: new device ", .thread = "th9",
       .from_name = " Bank "});
  auto outcome = run();
  EXPECT_EQ(outcome.shown, 1u);
  ASSERT_EQ(banners_.size(), 1u);
  EXPECT_EQ(banners_[0].title, "Security alert");
  EXPECT_EQ(banners_[0].body, "Bank: Security alert: new device");
  EXPECT_EQ(banners_[0].target, "thread:th9");
  // Each entry reads kind, delivery, title, body, target and message id.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "security|shown|Security alert|Bank: Security alert: new device|thread:th9|m1"}));
  EXPECT_EQ(notify_outcome_text(outcome).says, "1 shown");

  // Looked at again after a failed pass: the message already has its row, so no second banner.
  ASSERT_TRUE(store::save_setting(store(), store::kNotifySeenThrough, "0"));
  // A stored 0 is a valid watermark, so this is not a first run: m1 is read a second time, and its
  // existing row is what keeps the banner count at one.
  auto again = run();
  EXPECT_EQ(again.shown, 0u);
  EXPECT_EQ(banners_.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(NotifyPass, WhatIsNotAFreshInboundAlertRaisesNothingButIsLookedAt) {
  start_watching();
  // Each message misses on one point: 25 hours is past the 24-hour window, then an outbound
  // direction, a test subject, a noise class of human, and a subject that matches no alert. The
  // watermark must still move past all five, or later passes would keep reading them.
  add({.id = "old", .subject = "Security alert", .age = 25h});
  add({.id = "out", .subject = "Security alert", .direction = "out"});
  add({.id = "sandbox", .subject = "[TEST] Security alert"});
  add({.id = "human", .subject = "Security alert", .noise_class = "human"});
  add({.id = "plain", .subject = "Lunch?"});
  auto outcome = run();
  EXPECT_EQ(notify_outcome_text(outcome).says, "nothing needed you");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(watermark(), scalar("SELECT MAX(rowid) FROM messages"));
}

TEST_F(NotifyPass, AnUnsortedMessageHoldsBackTheRestUntilItIsPastTheWindow) {
  start_watching();
  add({.id = "a", .subject = "Security alert"});
  // The watermark is a single number, so it can't step over one message and come back for it. It
  // stops at "a", and "b" has to wait although it is sorted itself, which makes three waiting:
  // "unsorted", "b" and "c". A missing direction holds things up just as a missing noise class
  // does.
  add({.id = "unsorted", .subject = "api is down", .noise_class = std::nullopt});
  add({.id = "b", .subject = "Payment failed"});
  add({.id = "c", .subject = "Payment failed again", .direction = std::nullopt});
  auto outcome = run();
  EXPECT_EQ(outcome.shown, 1u);
  EXPECT_EQ(outcome.waiting, 3u);
  // Messages are left over, but they wait for sorting and not for another batch, so no further
  // pass is asked for.
  EXPECT_FALSE(outcome.more);
  EXPECT_EQ(notify_outcome_text(outcome).says,
            "1 shown, waiting for 3 new messages to be sorted first");
  EXPECT_EQ(watermark(), scalar("SELECT rowid FROM messages WHERE id = 'a'"));

  // A day later the unsorted message can no longer be news, so it stops holding the others back.
  exec("UPDATE messages SET received_at = '2001-01-01T00:00:00.000Z' WHERE id IN ('unsorted', 'c')");
  // Only "b" is still fresh, so it gives the one banner, while the two old messages are passed
  // over and the watermark reaches the end.
  auto later = run();
  EXPECT_EQ(later.waiting, 0u);
  EXPECT_EQ(later.shown, 1u);
  EXPECT_EQ(watermark(), scalar("SELECT MAX(rowid) FROM messages"));
}

TEST_F(NotifyPass, ThreeBannersAtMostTheRestSummedUpInOne) {
  start_watching();
  for (int i = 1; i <= 5; ++i) add({.id = numbered("u", i), .subject = "Payment failed"});
  add({.id = "o1", .subject = "You have a new order"});
  add({.id = "o2", .subject = "New lead from the site"});
  auto outcome = run();
  EXPECT_EQ(outcome.shown, 3u);
  // Seven alerts less three banners leaves four: u4, u5, o1 and o2. The summary counts them by
  // kind, hence 2 + 1 + 1, and is itself the fourth banner.
  EXPECT_EQ(outcome.coalesced, 4u);
  ASSERT_EQ(banners_.size(), 4u);
  EXPECT_EQ(banners_[3].title, "4 more need you");
  EXPECT_EQ(banners_[3].body, "2 × a payment failed, 1 × new order, 1 × new lead");
  EXPECT_EQ(banners_[3].target, "mail");
  EXPECT_EQ(column("SELECT message_id FROM notifications WHERE delivery = 'shown' AND kind <> 'more'"),
            (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(notify_outcome_text(outcome).says, "3 shown, 4 counted in one");
}

TEST_F(NotifyPass, UrgentAlertsComeFirstAndASingleExtraNeedsYou) {
  start_watching();
  // Added first, so it has the lowest rowid; it still ends up in the summary because the three
  // security alerts take the banners ahead of it.
  add({.id = "order", .subject = "You have a new order"});
  for (int i = 1; i <= 3; ++i) add({.id = numbered("s", i), .subject = "Security alert"});
  run();
  ASSERT_EQ(banners_.size(), 4u);
  EXPECT_EQ(column("SELECT message_id FROM notifications WHERE delivery = 'shown' AND kind <> 'more'"),
            (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(banners_[3].title, "1 more needs you");
  EXPECT_EQ(banners_[3].body, "1 × new order");
}

TEST_F(NotifyPass, NotificationsOffRecordsEverythingAndShowsNothing) {
  start_watching();
  ASSERT_TRUE(store::save_setting(store(), "notify.focus", "09:00-17:00"));
  add({.id = "a", .subject = "Security alert"});
  add({.id = "b", .subject = "You have a new order"});
  // Noon lies inside this focus window, yet the rows say "off" and not "held": the switch is
  // decided before focus hours, so nothing is kept for a later release.
  auto outcome = run({false, parse_focus_hours("00:00-23:59")});
  EXPECT_TRUE(banners_.empty());
  EXPECT_EQ(column("SELECT delivery FROM notifications"), (std::vector<std::string>{"off", "off"}));
  EXPECT_EQ(notify_outcome_text(outcome).says, "nothing needed you");
}

TEST_F(NotifyPass, FocusHoursHoldWhatCanWaitAndNameItWhenTheyEnd) {
  start_watching();
  add({.id = "order", .subject = "You have a new order"});
  add({.id = "sec", .subject = "Security alert"});
  // Minute 600 is inside 09:00-17:00. The security alert breaks through and the order is held.
  auto during = run(focused("09:00-17:00"), 10 * 60);
  EXPECT_EQ(during.shown, 1u);
  EXPECT_EQ(during.held, 1u);
  EXPECT_EQ(notify_outcome_text(during).says, "1 shown, 1 held for after focus hours");
  // Another notice held meanwhile, not from mail.
  ASSERT_TRUE(store::save_setting(store(), store::kNotifyFocus, "09:00-17:00"));
  NoticeRequest quest{"Quest done", "It finished", "quest:q1", "A quest ended.", "quest", false};
  // This call is given no preferences, so the focus hours come from the setting saved above; 11:00
  // falls inside them.
  EXPECT_EQ(deliver_notification(&store(), quest, 11 * 60, shower()), Delivery::kHeld);
  banners_.clear();

  // The end of the window is exclusive: at 17:00 sharp, minute 1020, the held notices are already
  // released. The quest notice has no mail kind to be counted under and is named as "other
  // notice".
  auto after = run(focused("09:00-17:00"), 17 * 60);
  EXPECT_EQ(after.released, 2u);
  ASSERT_EQ(banners_.size(), 1u);
  EXPECT_EQ(banners_[0].title, "While you were focused");
  EXPECT_EQ(banners_[0].body, "1 × new order, 1 × other notice");
  EXPECT_EQ(banners_[0].target, "settings:notifications");
  // Released rows keep the delivery "held"; released_at is what marks them as named.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE delivery = 'held' AND released_at IS NOT NULL"),
            "2");
  EXPECT_EQ(notify_outcome_text(after).says, "2 named after focus hours");

  // Nothing is named twice.
  banners_.clear();
  run(focused("09:00-17:00"), 18 * 60);
  EXPECT_TRUE(banners_.empty());
}

TEST_F(NotifyPass, HeldNoticesThatAreStaleGoneOrSettledAreNotNamed) {
  start_watching();
  // At 20 hours this is still within the window, so it is held first and turns stale only through
  // the update below.
  add({.id = "stale", .subject = "You have a new order", .age = 20h});
  add({.id = "gone", .subject = "Build #1 failed", .age = 1h});
  add({.id = "settled", .subject = "Build #2 failed", .age = 2h, .thread = "tb"});
  run(focused("09:00-17:00"), 10 * 60);
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE delivery = 'held'"), "3");
  exec("UPDATE messages SET received_at = '2001-01-01T00:00:00.000Z' WHERE id = 'stale'");
  exec("DELETE FROM messages WHERE id = 'gone'");
  add({.id = "fix", .subject = "Build #2 passed", .age = 30min, .thread = "tb",
       .from = "ci@service.example"});

  auto after = run(focused("09:00-17:00"), 17 * 60);
  // The stale and the deleted message both count as expired; only the build that passed later in
  // the same thread counts as resolved.
  EXPECT_EQ(after.expired, 2u);
  EXPECT_EQ(after.resolved, 1u);
  EXPECT_EQ(after.released, 0u);
  EXPECT_TRUE(banners_.empty());
  const auto whys = column("SELECT message_id || '|' || delivery || '|' || why FROM notifications ORDER BY id");
  ASSERT_EQ(whys.size(), 3u);
  // The age in hours sits between the two compared parts and is left out of the comparison.
  EXPECT_TRUE(whys[0].starts_with("stale|expired|A customer placed an order. Not released when focus "
                                  "hours ended: its source was "))
      << whys[0];
  EXPECT_TRUE(whys[0].ends_with(" hours old, past the 24-hour window.")) << whys[0];
  EXPECT_EQ(whys[1], "gone|expired|A build or deployment failed. Not released when focus hours "
                     "ended: its message is no longer in the index.");
  EXPECT_EQ(whys[2], "settled|resolved|A build or deployment failed. Not released when focus hours "
                     "ended: a later message said it was settled (\u201cBuild #2 passed\u201d).");
}

TEST_F(NotifyPass, AnAlertAlreadySettledIsWrittenResolvedWithoutABanner) {
  start_watching();
  // The settling message is already there when the failure is first looked at, so the row goes
  // straight to "resolved" and the reason says "Not shown", unlike the wording for a held notice.
  add({.id = "fail", .subject = "Payment failed", .age = 3h});
  add({.id = "ok", .subject = "Payment received", .age = 1h});
  auto outcome = run();
  EXPECT_TRUE(banners_.empty());
  EXPECT_EQ(outcome.resolved, 1u);
  EXPECT_EQ(scalar("SELECT delivery || '|' || why FROM notifications"),
            "resolved|A payment failed or is overdue, so money is on the line. Not shown: a later "
            "message said it was settled (\u201cPayment received\u201d).");
  EXPECT_EQ(notify_outcome_text(outcome).says, "nothing needed you");
}

TEST_F(NotifyPass, ARefusedBannerIsRecordedAsFailed) {
  start_watching();
  add({.id = "a", .subject = "Security alert"});
  add({.id = "b", .subject = "api is down"});
  // From here on the fixture turns banners down. Both alerts still get a row, and the outcome text
  // is no longer ok.
  refuse_ = true;
  auto outcome = run();
  EXPECT_EQ(outcome.failed, 2u);
  EXPECT_EQ(column("SELECT delivery FROM notifications"),
            (std::vector<std::string>{"failed", "failed"}));
  auto said = notify_outcome_text(outcome);
  EXPECT_EQ(said.says, "nothing needed you; 2 could not be shown by the system");
  EXPECT_FALSE(said.ok);
}

TEST_F(NotifyPass, OnlyTheMailboxNamespaceIsWatched) {
  exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
       "('acct', 'imap', 'me@acme.example', 'ref', '2026-01-01T00:00:00.000Z')");
  start_watching();
  add({.id = "mine", .subject = "Security alert"});
  // Belongs to an account with no row in mail_accounts, so it gets neither a banner nor a
  // notification row.
  add({.id = "theirs", .subject = "Security alert", .account = "other"});
  EXPECT_EQ(run().shown, 1u);
  EXPECT_EQ(column("SELECT message_id FROM notifications"), (std::vector<std::string>{"mine"}));
}

TEST_F(NotifyPass, EveryConnectedMailboxIsWatchedAndNoOtherAccount) {
  exec("INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
       "('acct', 'imap', 'me@acme.example', 'ref', '2026-01-01T00:00:00.000Z'), "
       "('second', 'imap', 'sales@acme.example', 'ref2', '2026-02-01T00:00:00.000Z')");
  start_watching();
  add({.id = "first", .subject = "Security alert"});
  add({.id = "later", .subject = "Security alert", .account = "second"});
  add({.id = "theirs", .subject = "Security alert", .account = "other"});
  EXPECT_EQ(run().shown, 2u);
  EXPECT_EQ(column("SELECT message_id FROM notifications ORDER BY message_id"),
            (std::vector<std::string>{"first", "later"}));
}

TEST_F(NotifyPass, AFullBatchWithNothingWaitingAsksForMore) {
  start_watching();
  // More than one pass takes in, so the first run asks for another and the second finishes the
  // rest.
  for (int i = 0; i < 501; ++i) add({.id = numbered("n", i), .subject = "Weekly digest"});
  auto outcome = run();
  EXPECT_TRUE(outcome.more);
  EXPECT_TRUE(notify_outcome_text(outcome).more);
  EXPECT_FALSE(run().more);
}

TEST(NotifyOutcomeText, CountsInOrderFailuresLastAndFirstRunAlone) {
  struct Case {
    NotifyOutcome outcome;
    std::string_view says;
    bool ok;
    bool more;
  };
  // Counts are joined by commas, while failures follow a semicolon and make the result not ok. A
  // failure also drops the request for more, as the third case shows with more set on the way in
  // and false on the way out. Expired and resolved are never named, and a first run hides even a
  // count of 3 shown.
  const Case cases[] = {
      {{.shown = 2, .coalesced = 1, .waiting = 3},
       "2 shown, 1 counted in one, waiting for 3 new messages to be sorted first", true, false},
      {{}, "nothing needed you", true, false},
      {{.shown = 1, .failed = 1, .more = true}, "1 shown; 1 could not be shown by the system", false,
       false},
      {{.failed = 1}, "nothing needed you; 1 could not be shown by the system", false, false},
      {{.expired = 4, .resolved = 2, .more = true}, "nothing needed you", true, true},
      {{.held = 1, .released = 2}, "1 held for after focus hours, 2 named after focus hours", true,
       false},
      {{.shown = 3, .first_run = true}, "started watching; nothing already here is news", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto said = notify_outcome_text(c.outcome);
    EXPECT_EQ(said.says, c.says);
    EXPECT_EQ(said.ok, c.ok);
    EXPECT_EQ(said.more, c.more);
  }
}

TEST(ReceivedWithin, AgeInWholeHoursFutureIsNowAndNonsenseIsUnreadable) {
  const TimePoint at = *parse_rfc3339("2026-03-02T12:00:00.000Z");
  // Exactly 24 hours old still counts as within the window.
  EXPECT_TRUE(std::holds_alternative<Within>(received_within("2026-03-01T12:00:00.000Z", at, 24h)));
  // A time in the future is accepted, as are surrounding spaces and a missing fraction of a
  // second.
  EXPECT_TRUE(std::holds_alternative<Within>(received_within(" 2026-03-09T00:00:00Z ", at, 24h)));
  // One millisecond past the limit is too old, and the age is cut down to whole hours, so it still
  // reads 24.
  auto old = received_within("2026-03-01T11:59:59.999Z", at, 24h);
  ASSERT_TRUE(std::holds_alternative<TooOld>(old));
  EXPECT_EQ(std::get<TooOld>(old).hours, 24);
  EXPECT_TRUE(std::holds_alternative<Unreadable>(received_within("soon", at, 24h)));
}

}  // namespace
}  // namespace kelm::scheduler
