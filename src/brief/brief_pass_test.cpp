#include "brief/brief_pass.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/limits.h"
#include "runtime/runtime.h"
#include "standins/local_model_server.h"
#include "support/scoped_env.h"
#include "support/test_store.h"

namespace kelm::brief {
namespace {

using cloud::ReadingState;

// The sync time stays as text, so a row can also carry a value that does not parse; nullopt stands
// for an account that has never synced.
index::MailAccountRow mailbox(std::string id, std::optional<std::string> last_sync) {
  index::MailAccountRow row;
  row.id = std::move(id);
  row.last_sync_at = std::move(last_sync);
  return row;
}

// An account found among the connected rows is judged by its own sync time: "never synced" stays
// unchecked although a last pass is given. "org-1" matches no row, so there the last pass time
// decides.
TEST(MailCoverage, SaysHowFreshTheMailboxAccountsMailIs) {
  const TimePoint now = *parse_rfc3339("2026-03-03T12:00:00.000Z");
  struct Case {
    std::string name;
    std::optional<std::string> account;
    std::vector<index::MailAccountRow> connected;
    std::optional<std::string> last_pass;
    ReadingState reading;
    std::optional<std::string> reason;
    std::optional<std::string> as_of;
  };
  // The twelve-hour limit is inclusive. With now at 12:00 on 3 March, a sync at 00:00 that day is
  // still complete, while 23:59:59 the day before is stale. An unparseable time is handed back
  // unchanged in as_of, and other connected mailboxes turn a fresh reading into a partial one.
  const Case cases[] = {
      {"no mailbox",
       std::nullopt,
       {},
       std::nullopt,
       ReadingState::kNotChecked,
       "no mailbox is connected",
       std::nullopt},
      {"never synced",
       "imap:a",
       {mailbox("imap:a", std::nullopt)},
       "2026-03-03T11:00:00.000Z",
       ReadingState::kNotChecked,
       "the mailbox has not been read yet",
       std::nullopt},
      {"exactly twelve hours",
       "imap:a",
       {mailbox("imap:a", "2026-03-03T00:00:00.000Z")},
       std::nullopt,
       ReadingState::kComplete,
       std::nullopt,
       "2026-03-03T00:00:00.000Z"},
      {"a second more",
       "imap:a",
       {mailbox("imap:a", "2026-03-02T23:59:59.000Z")},
       std::nullopt,
       ReadingState::kStale,
       "the mailbox has not been read since yesterday",
       "2026-03-02T23:59:59.000Z"},
      {"unreadable",
       "imap:a",
       {mailbox("imap:a", "yesterday")},
       std::nullopt,
       ReadingState::kNotChecked,
       "the mailbox's last read time is unreadable",
       "yesterday"},
      {"one other",
       "imap:a",
       {mailbox("imap:a", "2026-03-03T11:00:00.000Z"), mailbox("imap:b", std::nullopt)},
       std::nullopt,
       ReadingState::kPartial,
       "one other connected mailbox was not read",
       "2026-03-03T11:00:00.000Z"},
      {"two others",
       "imap:a",
       {mailbox("imap:a", "2026-03-03T11:00:00.000Z"), mailbox("imap:b", std::nullopt),
        mailbox("imap:c", std::nullopt)},
       std::nullopt,
       ReadingState::kPartial,
       "2 other connected mailboxes were not read",
       "2026-03-03T11:00:00.000Z"},
      {"the cloud mailbox",
       "org-1",
       {},
       "2026-03-03T10:00:00.000Z",
       ReadingState::kComplete,
       std::nullopt,
       "2026-03-03T10:00:00.000Z"},
      {"the cloud mailbox never read",
       "org-1",
       {},
       std::nullopt,
       ReadingState::kNotChecked,
       "the mailbox has not been read yet",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mail_coverage(c.account, c.connected, c.last_pass, now);
    EXPECT_EQ(got.reading, c.reading);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.as_of, c.as_of);
    // The function is given no messages to count, so items stays zero whatever the reading.
    EXPECT_EQ(got.items, 0u);
  }
}

// The date passed in is the last day that counts, and there is no lower bound, so an overdue task
// from January is kept. The result is cut to the day even when the input carries a time.
TEST(TaskDueDate, KeepsOpenTasksDueOrScheduledByTomorrow) {
  struct Case {
    std::string status;
    std::optional<std::string> due;
    std::optional<std::string> scheduled;
    std::optional<std::string> kept;
  };
  // The due date is tried first and the scheduled date is the fallback: due 5 March with scheduled
  // 3 March gives 3 March, but scheduled 6 March gives nothing because both fall after 4 March.
  // Impossible or incomplete dates such as 30 February count as absent, and done or blocked tasks
  // are dropped whatever their dates.
  const Case cases[] = {
      {"todo", "2026-03-04", std::nullopt, "2026-03-04"},
      {"done", "2026-03-04", std::nullopt, std::nullopt},
      {"waiting", std::nullopt, "2026-03-02T09:00:00Z", "2026-03-02"},
      {"in_progress", "2026-01-01T00:00:00Z", std::nullopt, "2026-01-01"},
      {"todo", "2026-03-05", "2026-03-03", "2026-03-03"},
      {"todo", "2026-03-05", "2026-03-06", std::nullopt},
      {"todo", "soon", std::nullopt, std::nullopt},
      {"todo", "2026-02-30", std::nullopt, std::nullopt},
      {"todo", "2026-03", std::nullopt, std::nullopt},
      {"blocked", "2026-03-03", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the inputs themselves label a failure, with a dash for a missing
    // date.
    SCOPED_TRACE(c.status + " " + c.due.value_or("-") + " " + c.scheduled.value_or("-"));
    cloud::TaskListItem task;
    task.status = c.status;
    task.due_date = c.due;
    task.scheduled_for = c.scheduled;
    EXPECT_EQ(task_due_date(task, "2026-03-04"), c.kept);
  }
}

TEST(BriefOutcomeSentence, WordsEveryKindOfRun) {
  struct Case {
    BriefPassReport report;
    std::string said;
    bool ok;
  };
  BriefPassReport one;
  one.brief_written = true;
  one.sentences_dropped = 1;
  // Copying keeps brief_written set, so this case differs from the first in its plural count, its
  // unread sources and its narrative.
  BriefPassReport three = one;
  three.sentences_dropped = 3;
  three.unread_sources = {"calendar", "tasks"};
  three.narrative_updated = true;
  BriefPassReport locked;
  // A preset outcome text takes the place of the "brief written" wording and still counts as ok,
  // whereas the untouched default report below does not.
  locked.outcome = "another computer already wrote today's brief";
  locked.narrative_updated = true;
  BriefPassReport nothing;
  const Case cases[] = {
      {one, "today's brief written (1 unsupported sentence left out)", true},
      {three,
       "today's brief written, without fully reading calendar, tasks (3 unsupported sentences "
       "left out), narrative updated",
       true},
      {locked, "another computer already wrote today's brief, narrative updated", true},
      {nothing, "no brief written", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const auto outcome = brief_pass_outcome(c.report);
    EXPECT_EQ(outcome.says, c.said);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_FALSE(outcome.more);
  }
  // A failed result has no report to describe, so its error text goes into the sentence after a
  // fixed prefix.
  const auto failed = brief_pass_outcome(Result<BriefPassReport>(fail("disk full")));
  EXPECT_EQ(failed.says, "could not write the brief: disk full");
  EXPECT_FALSE(failed.ok);
}

class BriefPassRun : public store::fixture::TestStore {};

// A model that does not answer in time could not be run at all: the run ends with the router's
// sentence, and neither the narrative nor the brief is stored.
TEST_F(BriefPassRun, AStalledModelEndsTheRunWithoutStoringAnything) {
  support::ScopedEnv local_only("KELM_LOCAL_ONLY", "1");
  // The limit must stay below the model's three-second sleep, so that the call gives up at one
  // second while the answer is still pending.
  model::set_call_limits({std::chrono::seconds(1), std::chrono::seconds(1)});
  standins::LocalModelStandin standin(standins::LocalModelScript{{"qwen3:8b"},
                                                                 standins::PullOutcome::kSuccess,
                                                                 std::chrono::milliseconds(1),
                                                                 [](const nlohmann::json&) {
                                                                   std::this_thread::sleep_for(
                                                                       std::chrono::seconds(3));
                                                                   // This empty answer comes two seconds after the
                                                                   // limit has passed, so its content does not matter.
                                                                   return standins::ChatAnswer{};
                                                                 }});
  runtime::Runtime runtime;
  BriefRun run;
  run.base_url = standin.base_url();
  run.now = now();
  // Blocks until the run has finished, so the limits can be reset and the store inspected
  // afterwards.
  auto report = runtime.spawn_future(run_brief_pass(store(), std::move(run))).get();
  // Reset before the assertions, because a failing ASSERT returns from the test at once and would
  // leave the one-second limits in place for later tests.
  model::set_call_limits({});
  ASSERT_FALSE(report);
  // Only the start is compared, which leaves the rest of the message free to change; the "1s" ties
  // it to the limit set above.
  EXPECT_TRUE(report.error().starts_with("the local model did not answer within 1s"))
      << report.error();
  EXPECT_EQ(scalar("SELECT count(*) FROM generated_docs"), "0");
}

}  // namespace
}  // namespace kelm::brief
