/*
 * Asks whole questions of a real store file in a temporary directory and checks the reply together
 * with the rows it left in the facts table. The fixture opens the store; the tests then go through
 * answer_question with a fixed LocalNow, so dates and zones come out the same whatever the day of
 * the run. The facts are read back from the file itself with SQL, in rowid order.
 */
#include "answers/execute.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "store/store.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::answers {
namespace {

class Execute : public ::testing::Test {
 protected:
  Execute() {
    auto opened = store::open_store(dir_.path() / "index.sqlite3");
    EXPECT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  // Shows a missing value as '-' and reduces ms to whether it is there, because the time an answer
  // takes differs from run to run and could not be compared.
  std::vector<std::string> facts() {
    return test::column_of_file(
        dir_.path() / "index.sqlite3",
        "SELECT event || ' ' || COALESCE(name, '-') || ' ' || COALESCE(n, '-') || ' ' || "
        "CASE WHEN ms IS NULL THEN 'no-ms' ELSE 'ms' END FROM facts ORDER BY rowid");
  }
  // Declared before store_ so that it is destroyed after it: the store goes before the directory
  // that holds its file.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(Execute, TheTimeIsWrittenInTheLocalZoneBesideUtc) {
  // 23:30 UTC is 01:30 the next day two hours ahead.
  const LocalNow now{*parse_rfc3339("2026-12-14T23:30:00.250Z"), date::locate_zone("Europe/Athens")};
  auto answer = answer_question(*store_, "what time is it", now);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->kind, "now");
  EXPECT_EQ((*answer)->text, "It is **Tuesday 15 December 2026**, 01:30 local time (23:30 UTC).");
  EXPECT_EQ((*answer)->summary, "now: 2026-12-15T01:30:00.250+02:00");
  const LocalNow utc{*parse_rfc3339("2026-12-14T23:30:00Z"), date::locate_zone("UTC")};
  auto plain = answer_question(*store_, "what time is it", utc);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->summary, "now: 2026-12-14T23:30:00+00:00");
  EXPECT_EQ(facts(), (std::vector<std::string>{"answered now 0 ms", "answered now 0 ms"}));
}

TEST_F(Execute, ARefusalRecordsItsNameWithoutTimeAndNoAnswerItsKindWithTime) {
  const LocalNow now{*parse_rfc3339("2026-12-14T12:00:00Z"), date::locate_zone("UTC")};
  auto refused = answer_question(*store_, "hey kelm, please?", now);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  // No chief of staff yet: the memory question has no local answer.
  auto unanswered = answer_question(*store_, "what have i told you", now);
  ASSERT_TRUE(unanswered) << unanswered.error();
  EXPECT_FALSE(*unanswered);
  EXPECT_EQ(facts(),
            (std::vector<std::string>{"unanswered no_pattern 1 no-ms", "unanswered memory 1 ms"}));
}

TEST_F(Execute, AStoreFailureIsTheAnswerAndRecordsNoFact) {
  // Takes the table away behind the open store, so the unread count fails in its query and the
  // error text names the table.
  test::exec_on_file(dir_.path() / "index.sqlite3", "DROP TABLE messages");
  const LocalNow now{*parse_rfc3339("2026-12-14T12:00:00Z"), date::locate_zone("UTC")};
  auto answer = answer_question(*store_, "how many unread emails do i have", now);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("messages"), std::string::npos) << answer.error();
  EXPECT_EQ(facts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelm::answers
