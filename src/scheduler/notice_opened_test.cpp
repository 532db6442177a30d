/*
 * Exercises what a click on a banner does: it inserts a real row, calls notice_opened directly,
 * then checks the row's opening stamp, the host's count of window raises and the emitted events.
 */
#include <gtest/gtest.h>

#include "scheduler/notifications.h"
#include "scheduler/pass_fixture.h"

namespace kelm::scheduler {
namespace {

class NoticeOpened : public testing::PassProgram {
 protected:
  // Answers the new row's id, or 0 after recording a test failure, so a failed insert doesn't
  // dereference an empty result.
  std::int64_t notice() {
    NewNotification row{std::nullopt, "2026-03-02T09:00:00.000Z", "test", "T", "B", "why",
                        "settings:notifications", Delivery::kShown, true};
    auto id = insert_notification(store(), row);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }
  // A limit of 1 reads the row with the highest id, which is the one notice() has just inserted.
  std::optional<std::string> opened_at() {
    auto rows = list_notifications(store(), 1);
    return rows && !rows->empty() ? rows->front().opened_at : std::nullopt;
  }
};

TEST_F(NoticeOpened, RaisesTheWindowStampsTheFirstOpeningAndHandsTheTargetOnEachClick) {
  const std::int64_t id = notice();
  PassHandle h = handle();
  h.has_window = [] { return true; };
  notice_opened(h, id, "settings:notifications");
  const auto first = opened_at();
  ASSERT_TRUE(first);
  notice_opened(h, id, "settings:notifications");
  EXPECT_EQ(opened_at(), first);
  EXPECT_EQ(host_.raised(), 2);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.event, "kelm://notice-open");
    EXPECT_EQ(e.payload, "settings:notifications");
  }
}

TEST_F(NoticeOpened, WithoutAWindowOrAStoreTheTargetStillReachesThePage) {
  // An Index built from an error string stands for a store that could not be opened, so the stamp
  // is skipped and the event must still go out.
  PassHandle h = handle(std::make_shared<store::Index>(std::string("cannot open index: gone")));
  notice_opened(h, 7, "thread:t-1");
  EXPECT_EQ(host_.raised(), 0);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, "thread:t-1");
}

}  // namespace
}  // namespace kelm::scheduler
