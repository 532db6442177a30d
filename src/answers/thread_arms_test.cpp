// The waiting answers over threads whose last activity lies around the cut of "two days old", in
// zones whose clocks change near it: the counts are those of converting every thread's last
// activity to its local date.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "answers/execute.h"
#include "core/time.h"
#include "index/messages.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace kelm::answers {
namespace {

struct ClockCase {
  const char* zone;  // nullptr: no zone, local time is UTC
  const char* now;
};

// Around a clock turned back across midnight, forward over a whole day, back within one hour,
// an hour's change away from midnight, and no change at all.
const ClockCase kClockCases[] = {
    {"UTC", "2026-06-10T10:00:00Z"},
    {nullptr, "2026-06-10T23:59:00Z"},
    {"Europe/Paris", "2026-10-27T01:00:00Z"},
    {"Europe/Paris", "2026-03-31T00:30:00Z"},
    {"America/Santiago", "2026-04-07T03:30:00Z"},
    {"America/Havana", "2026-11-03T05:00:00Z"},
    {"Pacific/Apia", "2012-01-01T12:00:00Z"},
    {"America/Sitka", "1867-10-20T12:00:00Z"},
};

std::int64_t local_days(TimePoint instant, const date::time_zone* zone) {
  const auto seconds = date::floor<std::chrono::seconds>(instant);
  const auto local = zone ? zone->to_local(seconds) : date::local_seconds(seconds.time_since_epoch());
  return date::floor<date::days>(local).time_since_epoch().count();
}

std::string summary_of(store::Store& store, const char* question, const LocalNow& now) {
  auto answer = answer_question(store, question, now);
  if (!answer) return "error: " + answer.error();
  if (!*answer) return "no answer";
  return (*answer)->summary;
}

TEST(WaitingAnswers, TwoDaysOldIsCountedOnLocalDatesAroundTheCut) {
  for (const auto& clock : kClockCases) {
    SCOPED_TRACE(fmt::format("{} at {}", clock.zone ? clock.zone : "(no zone)", clock.now));
    support::TempDir dir;
    auto opened = store::open_store(dir.path() / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store::Store& store = **opened;
    const date::time_zone* zone = clock.zone ? date::locate_zone(clock.zone) : nullptr;
    const TimePoint now = *parse_rfc3339(clock.now);
    const std::int64_t today = local_days(now, zone);
    // Every 20 minutes for 30 hours either side of two days back: a thread ending on the
    // founder's reply to someone, and a thread of one message from someone.
    std::vector<index::NewMessage> batch;
    std::int64_t old = 0;
    for (int step = -90; step <= 90; ++step) {
      const TimePoint last = now - std::chrono::hours(48) + std::chrono::minutes(20 * step);
      old += today - local_days(last, zone) >= 2 ? 1 : 0;
      auto add = [&](std::string id, std::string thread, std::string from, TimePoint at,
                     std::string direction) {
        index::NewMessage m;
        m.id = std::move(id);
        m.account = "imap-1";
        m.thread_id = std::move(thread);
        m.subject = "About " + std::to_string(step);
        m.from_email = std::move(from);
        m.received_at = format_rfc3339(at);
        m.direction = std::move(direction);
        batch.push_back(std::move(m));
      };
      const std::string n = std::to_string(step + 100);
      add("in" + n, "their" + n, "ann@firm.example", last - std::chrono::minutes(5), "in");
      add("out" + n, "their" + n, "me@acme.com", last, "out");
      add("mine" + n, "mine" + n, "bob@firm.example", last, "in");
    }
    auto stored = index::upsert_message(store, batch);
    ASSERT_TRUE(stored) << stored.error();
    // Both ends of the range lie on either side of the cut.
    ASSERT_GT(old, 0);
    ASSERT_LT(old, 181);
    const LocalNow local{now, zone};
    EXPECT_EQ(summary_of(store, "who owes me a reply", local),
              fmt::format("awaiting their reply: {}", old));
    EXPECT_EQ(summary_of(store, "who is waiting on me", local),
              fmt::format("awaiting my reply: {}", old));
  }
}

}  // namespace
}  // namespace kelm::answers
