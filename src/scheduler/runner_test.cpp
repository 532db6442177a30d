/*
 * Drives run_pass and run_budgeted_pass with small bodies of the test's own and checks what a run
 * leaves behind. The body arrives in RunnerSettings, the run goes through the fixture's handle and
 * runtime, and the results are read from the returned outcome, the settings under "pass." and the
 * pass's key, the events sent to the page and the rows of the facts table. Bodies share state with
 * the test by reference, so a test waits for its runs before it lets that state go out of scope.
 */
#include "scheduler/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "core/json_writer.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "scheduler/pass_fixture.h"
#include "scheduler/pass_status.h"

namespace kelm::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::failed_outcome;

class Runner : public testing::PassProgram {};

// Takes both arguments by value: an asio awaitable starts when it is awaited, after the lambda
// that made it has returned, so its frame must own what it uses.
asio::awaitable<PassOutcome> sleep_then_say(std::chrono::milliseconds d, PassOutcome outcome) {
  co_await runtime::sleep_for(d);
  co_return outcome;
}

TEST_F(Runner, RecordsTheOutcomeClearsTheMarkAndAnnouncesIt) {
  auto h = handle();
  std::string began_during;
  RunnerSettings settings;
  // This lambda is no coroutine: it runs to its return as soon as the runner calls it, so the
  // setting is read while the pass is marked as running.
  settings.body = [this, &began_during](Pass, PassHandle&, RunScope) -> asio::awaitable<PassOutcome> {
    began_during = setting("pass.age.began");
    return sleep_then_say(1ms, {"3 retired", true, true});
  };
  auto outcome = wait(run_pass(h, Pass::kAge, settings));
  EXPECT_EQ(outcome.says, "3 retired");
  EXPECT_TRUE(parse_rfc3339(began_during)) << began_during;
  EXPECT_EQ(setting("pass.age.began"), "absent");
  EXPECT_EQ(setting("pass.age.said"), "3 retired");
  EXPECT_EQ(setting("pass.age.ok"), "1");
  EXPECT_EQ(setting("pass.age.more"), "1");
  EXPECT_TRUE(parse_rfc3339(setting("pass.age.at")));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].event, "kelm://pass-ran");
  EXPECT_EQ(events()[0].payload, command::Json::array({"age", "3 retired"}));
}

// Where two bodies wait for each other, so that each is still running while the other runs.
struct Meeting {
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  // Counts the bodies that saw both arrivals before their wait ran out; 2 means the runs
  // overlapped.
  int met = 0;
};

// Waits on the blocking pool, since waiting on a condition variable in the coroutine itself would
// hold up a runtime thread that the other body may need.
asio::awaitable<PassOutcome> meet_then_say(runtime::Runtime& runtime, Meeting& meeting,
                                           PassOutcome outcome) {
  auto meet = [&meeting] {
    std::unique_lock lock(meeting.mutex);
    ++meeting.arrived;
    meeting.arrived_cv.notify_all();
    // The first body finds arrived at 1 and sleeps; the second makes it 2, wakes the first and
    // passes at once, so met ends at 2. Were the runs one after the other, the first would give up
    // after 60 seconds uncounted, and the test would fail instead of hanging.
    if (meeting.arrived_cv.wait_for(lock, 60s, [&meeting] { return meeting.arrived >= 2; })) {
      ++meeting.met;
    }
  };
  co_await runtime.on_blocking_pool(std::move(meet));
  co_return outcome;
}

TEST_F(Runner, TwoHandlesWithClocksOfTheirOwnEachMarkAndRecordTheirPassAtTheirOwnTime) {
  const FixedClock morning(*parse_rfc3339("2031-04-07T08:00:00.125Z"));
  const FixedClock evening(*parse_rfc3339("2032-11-20T19:30:00.000Z"));
  // The fixture's clock is swapped before each handle() call and put back before the runs start,
  // so the fixed times expected below have to come from what each handle kept.
  pass_clock_ = &morning;
  auto first = handle();
  pass_clock_ = &evening;
  auto second = handle();
  pass_clock_ = &process_clock();

  Meeting meeting;
  std::mutex mutex;
  std::map<std::string, std::string> began_at;
  RunnerSettings settings;
  settings.body = [&](Pass pass, PassHandle& h, RunScope) -> asio::awaitable<PassOutcome> {
    const std::string key(store::pass_row(pass).key);
    {
      // The two bodies may run on different runtime threads at once, and std::map does not allow
      // unguarded inserts.
      std::lock_guard lock(mutex);
      began_at[key] = setting("pass." + key + ".began");
    }
    return meet_then_say(h.runtime, meeting, {key + " done", true, false});
  };
  auto age = runtime_.spawn_future(run_pass(first, Pass::kAge, settings));
  auto notify = runtime_.spawn_future(run_pass(second, Pass::kNotify, settings));
  EXPECT_EQ(age.get().says, "age done");
  EXPECT_EQ(notify.get().says, "notify done");
  EXPECT_EQ(meeting.met, 2);

  EXPECT_EQ(began_at["age"], "2031-04-07T08:00:00.125Z");
  EXPECT_EQ(began_at["notify"], "2032-11-20T19:30:00.000Z");
  EXPECT_EQ(setting("pass.age.at"), "2031-04-07T08:00:00.125Z");
  EXPECT_EQ(setting("pass.notify.at"), "2032-11-20T19:30:00.000Z");
}

// An empty text throws an int, which has no what() to quote and leads to "no reason given"; other
// texts travel in a std::runtime_error.
asio::awaitable<PassOutcome> throws(std::string what) {
  co_await runtime::sleep_for(1ms);
  if (what.empty()) throw 7;
  throw std::runtime_error(what);
}

TEST_F(Runner, ACrashIsAnOutcomeWithTheFailuresText) {
  struct Case {
    std::string what;
    std::string_view says;
  };
  const Case cases[] = {{"disk on fire", "it crashed: disk on fire"},
                        {"", "it crashed: no reason given"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = handle();
    RunnerSettings settings;
    settings.body = [what = c.what](Pass, PassHandle&, RunScope) { return throws(what); };
    auto outcome = wait(run_pass(h, Pass::kQuest, settings));
    EXPECT_EQ(outcome.says, c.says);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(setting("pass.quest.said"), c.says);
    EXPECT_EQ(setting("pass.quest.ok"), "0");
    EXPECT_EQ(setting("pass.quest.more"), "0");
  }
}

TEST_F(Runner, AnOverrunningPassIsStoppedWithItsLimitInMinutes) {
  auto h = handle();
  std::atomic<bool> finished{false};
  RunnerSettings settings;
  settings.body = [&finished](Pass, PassHandle&, RunScope) -> asio::awaitable<PassOutcome> {
    // The coroutine is an inner lambda without captures. Captures live in the lambda object, which
    // may be gone when the coroutine resumes, while parameters are kept in the coroutine's own
    // frame.
    return [](std::atomic<bool>& done) -> asio::awaitable<PassOutcome> {
      co_await runtime::sleep_for(1h);
      done = true;
      co_return PassOutcome{"never", true, false};
    }(finished);
  };
  // The pass's own limit is minutes long, so the test sets one of 200 ms. The sentence still says
  // 10 minutes, because overrun_outcome is given the pass and not this setting.
  settings.time_limit = [](Pass) { return 200ms; };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = wait(run_pass(h, Pass::kGensync, settings));
  // Far above the 200 ms limit and far below the body's hour, so a slow machine passes and a run
  // that waits for the body does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(outcome.says, "it was still running after 10 minutes and was stopped");
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(finished);
  EXPECT_EQ(setting("pass.gensync.said"), outcome.says);
  EXPECT_EQ(overrun_outcome(Pass::kSummarise).says,
            "it was still running after 70 minutes and was stopped");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, command::Json::array({"gensync", outcome.says}));
}

// Sets its flag when the body's frame is destroyed, however the body ended.
struct Unwound {
  std::atomic<bool>& flag;
  ~Unwound() { flag = true; }
};

TEST_F(Runner, AnOverrunningBodyIsCancelledWhereItWaitsAndUnwindsBeforeTheRunEnds) {
  auto h = handle();
  std::atomic<bool> unwound{false};
  std::atomic<bool> went_on{false};
  RunnerSettings settings;
  settings.body = [&](Pass, PassHandle&, RunScope) -> asio::awaitable<PassOutcome> {
    return [](std::atomic<bool>& gone, std::atomic<bool>& on) -> asio::awaitable<PassOutcome> {
      Unwound guard{gone};
      co_await runtime::sleep_for(1h);
      on = true;
      co_await runtime::sleep_for(1ms);
      co_return PassOutcome{"never", true, false};
    }(unwound, went_on);
  };
  settings.time_limit = [](Pass) { return 150ms; };
  auto outcome = wait(run_pass(h, Pass::kChain, settings));
  EXPECT_EQ(outcome.says, "it was still running after 5 minutes and was stopped");
  // Read straight after the run returns: with a runner that left the cancelled body to unwind
  // later, the flag could still be false here.
  EXPECT_TRUE(unwound) << "the body's frame was still alive when the run was recorded";
  EXPECT_FALSE(went_on);

  // The pass is free at once for the next run, which starts from scratch.
  settings.body = [](Pass, PassHandle&, RunScope) { return sleep_then_say(1ms, {"0 woken", true, false}); };
  EXPECT_EQ(wait(run_pass(h, Pass::kChain, settings)).says, "0 woken");
  EXPECT_EQ(setting("pass.chain.said"), "0 woken");
}

TEST_F(Runner, ABlockingStepOfAnOverrunningBodyFinishesBeforeTheBodyIsStopped) {
  auto h = handle();
  std::atomic<bool> after_step{false};
  RunnerSettings settings;
  settings.body = [&](Pass, PassHandle& handle, RunScope) -> asio::awaitable<PassOutcome> {
    return [](PassHandle& handle, std::atomic<bool>& after) -> asio::awaitable<PassOutcome> {
      // The step refers to the body's frame and takes the store lock, as store work does.
      std::string value = "written by the step";
      store::Store& store = handle.index->get()->get();
      // Holds references into the coroutine's frame. If the frame were destroyed when the limit
      // passes at 100 ms, the step, busy until about 400 ms, would read a dead string, so the
      // runner has to wait for it.
      auto step = [&value, &store] {
        std::this_thread::sleep_for(400ms);
        return store::save_setting(store, "test.step", value);
      };
      auto saved = co_await handle.runtime.on_blocking_pool(std::move(step));
      after = true;
      co_return PassOutcome{saved ? "saved" : saved.error(), true, false};
    }(handle, after_step);
  };
  settings.time_limit = [](Pass) { return 100ms; };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = wait(run_pass(h, Pass::kNotify, settings));
  // The limit is 100 ms and the step sleeps for 400, so a run shorter than 400 ms would have
  // returned with the step still at work.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(outcome.says, "it was still running after 5 minutes and was stopped");
  EXPECT_FALSE(after_step) << "the body went on after the wait it was stopped in";
  // The step's write went through and the store lock is free again.
  EXPECT_EQ(setting("test.step"), "written by the step");
  EXPECT_EQ(setting("pass.notify.said"), outcome.says);
}

TEST_F(Runner, TwoRunsOfOnePassNeverOverlapButOtherPassesDo) {
  std::atomic<int> running_mail{0};
  std::atomic<int> most_mail{0};
  std::atomic<int> running_any{0};
  std::atomic<int> most_any{0};
  RunnerSettings settings;
  settings.body = [&](Pass pass, PassHandle&, RunScope) -> asio::awaitable<PassOutcome> {
    return [](Pass p, std::atomic<int>& mail, std::atomic<int>& mail_most, std::atomic<int>& any,
              std::atomic<int>& any_most) -> asio::awaitable<PassOutcome> {
      if (p == Pass::kMail) mail_most = std::max(mail_most.load(), ++mail);
      any_most = std::max(any_most.load(), ++any);
      co_await runtime::sleep_for(50ms);
      if (p == Pass::kMail) --mail;
      --any;
      co_return PassOutcome{"done", true, false};
    }(pass, running_mail, most_mail, running_any, most_any);
  };
  auto h = handle();
  std::vector<std::future<PassOutcome>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(runtime_.spawn_future(run_pass(h, Pass::kMail, settings)));
  runs.push_back(runtime_.spawn_future(run_pass(h, Pass::kNotify, settings)));
  for (auto& run : runs) EXPECT_EQ(run.get().says, "done");
  EXPECT_EQ(most_mail, 1);
  // One mail run beside the notify run makes 2; mail runs overlapping each other would have raised
  // most_mail as well.
  EXPECT_EQ(most_any, 2);
  // A waiting caller gets a run of its own and not the result of the one before: three mail runs
  // and one notify run give four events.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(Runner, ABudgetedRunHandsItsAllowanceToTheBodyOnly) {
  std::vector<std::optional<std::uint32_t>> seen;
  RunnerSettings settings;
  settings.body = [&seen](Pass, PassHandle&, RunScope scope) {
    seen.push_back(scope.reading_allowance);
    return sleep_then_say(1ms, {"read", true, false});
  };
  auto h = handle();
  wait(run_budgeted_pass(h, Pass::kTriage, 3, settings));
  wait(run_pass(h, Pass::kTriage, settings));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 3u);
  EXPECT_EQ(seen[1], std::nullopt);
}

TEST_F(Runner, AFailedOutcomeOfASpannedPassLeavesItsTroubleClass) {
  auto h = handle();
  RunnerSettings settings;
  settings.body = [](Pass, PassHandle&, RunScope) {
    return sleep_then_say(1ms, {"could not age: Ollama is not answering", false, false,
                                ErrorKind::kUnreachable});
  };
  wait(run_pass(h, Pass::kAge, settings));
  settings.body = [](Pass, PassHandle&, RunScope) { return sleep_then_say(1ms, {"2 retired", true, false}); };
  wait(run_pass(h, Pass::kAge, settings));
  wait(run_pass(h, Pass::kMail, settings));
  // Taken after the last run has ended, since a run needs the store to record its outcome and
  // would be held up by this lock.
  auto lock = store::lock_store(store());
  ASSERT_TRUE(lock);
  // COALESCE is needed because joining NULL with || gives NULL in SQL, which would lose the event
  // along with the missing name.
  auto statement = (*lock)->prepare("SELECT event || '|' || COALESCE(name, '-') FROM facts ORDER BY rowid");
  ASSERT_TRUE(statement);
  std::vector<std::string> facts;
  while (statement->step().value_or(false)) facts.push_back(statement->text(0));
  EXPECT_EQ(facts, (std::vector<std::string>{"command_failed|unreachable", "aged|-"}));
}

// What failed is recorded (the run's fact, which telemetry exports) and shown (the pass's status,
// as the page reads it) by its kind alone. The sentences are none the program writes; the last rows
// give each kind's own words to a failure of no particular kind, which moves neither.
TEST_F(Runner, AFailureIsRecordedAndShownByItsKindWhateverItsSentenceSays) {
  struct Case {
    std::string_view name;
    std::optional<PassOutcome> outcome;  // none: the body runs past its limit
    // The name on the run's command_failed fact. It is coarser than the kind, which the status
    // list shows as lastKind: a connect time-out and an overrun are both "timeout" here.
    std::string_view trouble;
    std::string_view kind;
  };
  const Case cases[] = {
      {"a connect time-out",
       failed_outcome(Error(ErrorKind::kConnectTimeout, "the mail host kept the door shut")),
       "timeout", "ConnectTimeout"},
      {"a TLS failure",
       failed_outcome(Error(ErrorKind::kTls, "the server's papers were not in order")), "tls",
       "Tls"},
      {"the keyring", failed_outcome(Error(ErrorKind::kKeyring, "the vault stayed closed")),
       "keychain", "Keyring"},
      {"an overrun", std::nullopt, "timeout", "Overrun"},
      {"a connect time-out's words",
       failed_outcome(Error("could not connect to imap.example.org in time")), "other", "Other"},
      {"a TLS failure's words",
       failed_outcome(Error("could not make a secure connection to imap.example.org")), "other",
       "Other"},
      {"the keyring's words",
       failed_outcome(Error("the system keyring did not release the credential")), "other",
       "Other"},
      {"an overrun's words",
       failed_outcome(Error("it was still running after 70 minutes and was stopped")), "other",
       "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = handle();
    RunnerSettings settings;
    const std::optional<PassOutcome> outcome = c.outcome;
    settings.body = [outcome](Pass, PassHandle&, RunScope) -> asio::awaitable<PassOutcome> {
      if (outcome) return sleep_then_say(1ms, *outcome);
      return sleep_then_say(1h, PassOutcome{"never", true, false});
    };
    // Set for the overrun row alone; the other rows leave the function empty and run under the
    // pass table's limit.
    if (!outcome) settings.time_limit = [](Pass) { return 100ms; };
    const auto ran = wait(run_pass(h, Pass::kSummarise, settings));
    EXPECT_FALSE(ran.ok);

    {
      // The block ends the lock before pass_status_list reads the same store below.
      auto lock = store::lock_store(store());
      ASSERT_TRUE(lock);
      // All cases share one store, so the facts pile up and the newest is the one this run wrote.
      auto fact = (*lock)->prepare(
          "SELECT event || '|' || COALESCE(name, '-') FROM facts ORDER BY rowid DESC LIMIT 1");
      ASSERT_TRUE(fact);
      ASSERT_TRUE(fact->step().value_or(false));
      EXPECT_EQ(fact->text(0), "command_failed|" + std::string(c.trouble));
    }

    const Pass passes[] = {Pass::kSummarise};
    const auto shown = write_json(pass_status_list(store(), passes));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["lastOk"], false);
    EXPECT_EQ(shown[0]["lastKind"], std::string(c.kind));
  }
}

// A run that does its job shows no kind, whatever the run before it failed of.
TEST_F(Runner, ARunThatSucceedsAfterAFailureShowsNoKind) {
  auto h = handle();
  RunnerSettings settings;
  settings.body = [](Pass, PassHandle&, RunScope) {
    return sleep_then_say(1ms, failed_outcome(Error(ErrorKind::kTls, "not trusted")));
  };
  wait(run_pass(h, Pass::kAge, settings));
  // Checked first so that the later "absent" means the kind was cleared and not that it was never
  // written.
  EXPECT_EQ(setting("pass.age.kind"), "Tls");
  settings.body = [](Pass, PassHandle&, RunScope) {
    return sleep_then_say(1ms, {"2 retired", true, false});
  };
  wait(run_pass(h, Pass::kAge, settings));
  EXPECT_EQ(setting("pass.age.kind"), "absent");
  const Pass passes[] = {Pass::kAge};
  EXPECT_EQ(write_json(pass_status_list(store(), passes))[0]["lastKind"], nullptr);
}

}  // namespace
}  // namespace kelm::scheduler
