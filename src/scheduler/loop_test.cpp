#include "scheduler/loop.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "model/budget.h"
#include "scheduler/pass_fixture.h"
#include "support/scoped_env.h"

namespace kelm::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The machine's power as the loop is given it.
const model::PowerSource kMains{model::PowerSource::Kind::kAc, std::nullopt};
const model::PowerSource kBattery80{model::PowerSource::Kind::kBattery, 80};
const model::PowerSource kPowerUnknown{model::PowerSource::Kind::kUnknown, std::nullopt};

asio::awaitable<PassOutcome> say(PassOutcome outcome) { co_return outcome; }
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<bool> answer(bool value) { co_return value; }

// A clock whose waits pass at once and move both of its clocks on by the wait.
struct FakeClock {
  TimePoint wall = *parse_rfc3339("2026-03-02T12:00:00.000Z");
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::chrono::milliseconds> sleeps;

  LoopClock clock() {
    return {[this] { return wall; }, [this] { return mono; },
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              wall += d;
              mono += d;
              return nothing();
            }};
  }
};

class Loop : public testing::PassProgram {
 protected:
  void SetUp() override {
    PassProgram::SetUp();
    model::reset_background_reading_state();
    // A brief that failed: not ok, so it waits 20 minutes.
    outcomes_["brief"] = {"the local model server is not answering", false, false};
  }

  // Runs `cycles` cycles; every pass body records its key and answers its outcome.
  std::vector<std::string> run_cycles(int cycles, bool window = false) {
    std::vector<std::string> ran;
    LoopSettings settings;
    settings.clock = clock_.clock();
    settings.power = [] { return kMains; };
    settings.keep_going = [&cycles] { return cycles-- > 0; };
    settings.runner.body = [&ran, this](Pass pass, PassHandle&, RunScope) {
      ran.emplace_back(store::pass_row(pass).key);
      auto it = outcomes_.find(std::string(store::pass_row(pass).key));
      return say(it == outcomes_.end() ? PassOutcome{"done", true, false} : it->second);
    };
    settings.unload_models = [this](PassHandle&) {
      ++unloads_;
      return nothing();
    };
    // The local model server as the script of answers says, one an asking; absent after it.
    settings.reader_ready = [this, &ran] {
      probes_.push_back(ran.size());
      const bool ready = probes_.size() <= readiness_.size() && readiness_[probes_.size() - 1];
      return answer(ready);
    };
    // The passes record with the handle's clock; it shows the fake clock's start.
    const FixedClock records(clock_.wall);
    pass_clock_ = &records;
    auto h = handle();
    pass_clock_ = &process_clock();
    if (window) h.has_window = [] { return true; };
    wait(scheduler_loop(h, settings));
    return ran;
  }

  bool exec(std::string_view sql) {
    auto lock = store::lock_store(store());
    return lock && (*lock)->exec(sql).has_value();
  }

  support::ScopedEnv tz_{"TZ", "UTC"};
  FakeClock clock_;
  std::map<std::string, PassOutcome> outcomes_;
  int unloads_ = 0;
  std::vector<bool> readiness_;      // whether the model server is there, one entry an asking
  std::vector<std::size_t> probes_;  // how many passes had run at each asking
};

TEST_F(Loop, WaitsFirstThenRunsEveryPassThatNeverRanInWalkingOrder) {
  auto ran = run_cycles(1, true);
  EXPECT_EQ(ran, (std::vector<std::string>{"mail", "notify", "summarise", "triage", "age", "verify",
                                           "eras", "prepare", "chain", "gensync", "quest", "brief"}));
  ASSERT_GE(clock_.sleeps.size(), 2u);
  EXPECT_EQ(clock_.sleeps.front(), 20s);
  EXPECT_EQ(clock_.sleeps.back(), 30s);
}

TEST_F(Loop, WithoutAWindowTheChainPassIsSkippedAndNothingIsWrittenForIt) {
  auto ran = run_cycles(1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "chain"), 0);
  EXPECT_EQ(setting("pass.chain.at"), "absent");
  for (const auto& e : events()) EXPECT_NE(e.payload[0], "chain");
}

TEST_F(Loop, WithoutAStoreNothingRunsAndTheLoopKeepsCycling) {
  LoopSettings settings;
  settings.clock = clock_.clock();
  settings.power = [] { return kMains; };
  int cycles = 3;
  settings.keep_going = [&cycles] { return cycles-- > 0; };
  int bodies = 0;
  settings.runner.body = [&bodies](Pass, PassHandle&, RunScope) {
    ++bodies;
    return say({"done", true, false});
  };
  auto h = handle(std::make_shared<store::Index>(std::string("cannot open index: gone")));
  wait(scheduler_loop(h, settings));
  EXPECT_EQ(bodies, 0);
  EXPECT_EQ(clock_.sleeps.size(), 4u);
}

TEST_F(Loop, APassThatAsksForMoreComesBackAfterThirtySeconds) {
  outcomes_["age"] = {"1 retired, 0 re-filed, more to re-read", true, true};
  auto ran = run_cycles(2);
  // The second cycle starts 30 seconds after the first: only the passes due that soon run.
  const std::vector<std::string> second(ran.begin() + 11, ran.end());
  EXPECT_EQ(second, (std::vector<std::string>{"age", "quest"}));
}

TEST_F(Loop, DueRuleByLastRunMoreFlagAndMailBodies) {
  auto& s = store();
  const TimePoint at = *parse_rfc3339("2026-03-02T12:00:00.000Z");
  struct Case {
    std::string_view name;
    Pass pass;
    std::string_view last_at;  // "" for none
    std::string_view more;
    bool body_missing;
    model::PowerSource power;
    std::chrono::seconds since;
    std::string_view want;
  };
  const Case cases[] = {
      {"never ran", Pass::kAge, "", "0", false, kMains, 0s, "due"},
      {"not an instant", Pass::kAge, "yesterday", "0", false, kMains, 0s, "due"},
      {"within its hour", Pass::kAge, "x", "0", false, kMains, 3599s, "not due"},
      {"after its hour", Pass::kAge, "x", "0", false, kMains, 3600s, "due"},
      {"more after 30s", Pass::kAge, "x", "1", false, kMains, 30s, "due"},
      {"more before 30s", Pass::kAge, "x", "1", false, kMains, 29s, "not due"},
      {"mail missing bodies on mains", Pass::kMail, "x", "0", true, kMains, 120s, "due"},
      {"mail missing bodies, unknown power", Pass::kMail, "x", "0", true, kPowerUnknown, 120s, "due"},
      {"mail missing bodies on battery", Pass::kMail, "x", "0", true, kBattery80, 120s,
       "not due"},
      {"mail on battery after ten minutes", Pass::kMail, "x", "0", true, kBattery80, 600s, "due"},
      {"mail with every body", Pass::kMail, "x", "0", false, kMains, 599s, "not due"},
      {"mail more on battery", Pass::kMail, "x", "1", false, kBattery80, 30s, "due"},
      // The clock was set back after the last run, which now lies ahead of it.
      {"last run two hours ahead", Pass::kAge, "x", "0", false, kMains, -2h, "due"},
      {"last run a second ahead", Pass::kAge, "x", "0", false, kMains, -1s, "due"},
      {"mail last run ahead with every body", Pass::kMail, "x", "0", false, kMains, -2h, "due"},
      {"mail last run ahead on battery", Pass::kMail, "x", "0", true, kBattery80, -2h, "due"},
      {"more last run ahead", Pass::kAge, "x", "1", false, kMains, -10s, "due"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key(store::pass_row(c.pass).key);
    ASSERT_TRUE(store::delete_setting(s, store::pass_at_key(key)));
    if (c.last_at == "x") {
      ASSERT_TRUE(store::save_setting(s, store::pass_at_key(key), format_rfc3339(at - c.since)));
    } else if (!c.last_at.empty()) {
      ASSERT_TRUE(store::save_setting(s, store::pass_at_key(key), c.last_at));
    }
    ASSERT_TRUE(store::save_setting(s, store::pass_more_key(key), c.more));
    {
      auto lock = store::lock_store(s);
      ASSERT_TRUE(lock);
      ASSERT_TRUE((*lock)->exec("DELETE FROM messages; DELETE FROM mail_accounts"));
      if (c.body_missing) {
        ASSERT_TRUE((*lock)->exec(
            "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
            "('acct', 'imap', 'me@acme.example', 'ref', '2026-01-01T00:00:00.000Z');"
            "INSERT INTO messages (id, account, thread_id, from_email, received_at, first_seen_at) "
            "VALUES ('m', 'acct', 't', 'a@b.example', '2026-03-01T00:00:00.000Z', "
            "'2026-03-01T00:00:00.000Z')"));
      }
    }
    auto due = pass_due(s, c.pass, at, c.power);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due ? "due" : "not due", c.want);
  }
}

// Serve mode keeps running while the wall clock is set back two hours: every pass that ran just
// before holds a last run in the future, and each still runs at its own interval of the clock as
// it now reads rather than once the clock has caught up with it.
TEST_F(Loop, AClockSetBackLeavesThePassesDue) {
  auto first = run_cycles(1, true);
  ASSERT_EQ(std::count(first.begin(), first.end(), "mail"), 1);
  clock_.wall -= 2h;
  auto after = run_cycles(2, true);
  // The first cycle after the set-back runs every pass again, the failed brief too (its 20-minute
  // wait counted from a run that lies ahead), and the second only those due every 30 seconds.
  EXPECT_EQ(after, (std::vector<std::string>{"mail", "notify", "summarise", "triage", "age",
                                             "verify", "eras", "prepare", "chain", "gensync",
                                             "quest", "brief", "chain", "quest"}));
  // What the passes stored is the run just made, on the clock as it now reads.
  EXPECT_LE(*parse_rfc3339(setting("pass.mail.at")), clock_.wall);
}

TEST_F(Loop, TheBriefFollowsTheLocalDay) {
  auto& s = store();
  struct Case {
    std::string_view name;
    std::string_view clock;  // UTC, and TZ is UTC
    std::vector<std::pair<std::string, std::string>> settings;
    bool due;
  };
  const Case cases[] = {
      {"before six", "2026-03-02T05:59:59.000Z", {}, false},
      {"at six", "2026-03-02T06:00:00.000Z", {}, true},
      {"settled for today", "2026-03-02T09:00:00.000Z", {{"brief.settled_for", "2026-03-02"}}, false},
      {"settled for yesterday", "2026-03-02T09:00:00.000Z", {{"brief.settled_for", "2026-03-01"}},
       true},
      {"mail still reading", "2026-03-02T09:00:00.000Z", {{"pass.mail.more", "1"}}, false},
      {"retry later", "2026-03-02T09:00:00.000Z",
       {{"brief.retry_after", "2026-03-02T10:00:00.000Z"}}, false},
      {"retry passed", "2026-03-02T09:00:00.000Z",
       {{"brief.retry_after", "2026-03-02T08:00:00.000Z"}}, true},
      {"failed 19 minutes ago", "2026-03-02T09:00:00.000Z",
       {{"pass.brief.at", "2026-03-02T08:41:00.000Z"}, {"pass.brief.ok", "0"}}, false},
      {"failed 20 minutes ago", "2026-03-02T09:00:00.000Z",
       {{"pass.brief.at", "2026-03-02T08:40:00.000Z"}, {"pass.brief.ok", "0"}}, true},
      {"succeeded a minute ago", "2026-03-02T09:00:00.000Z",
       {{"pass.brief.at", "2026-03-02T08:59:00.000Z"}, {"pass.brief.ok", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* key : {"brief.settled_for", "pass.mail.more", "brief.retry_after",
                            "pass.brief.at", "pass.brief.ok"}) {
      ASSERT_TRUE(store::delete_setting(s, key));
    }
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(store::save_setting(s, key, value));
    EXPECT_EQ(brief_due(s, *parse_rfc3339(c.clock)), c.due);
  }
}

TEST_F(Loop, TheBriefIsNotDueWhenTodaysBriefIsStoredByThisBriefWriter) {
  auto& s = store();
  const TimePoint nine = *parse_rfc3339("2026-03-02T09:00:00.000Z");
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string_view data;
    bool due;
  };
  const Case cases[] = {
      {"today's by this writer", "2026-03-02",
       R"({"headline":null,"content":"Today","model":"m","prompt_version":"kelm-desktop-brief-3"})", false},
      {"today's by an older writer", "2026-03-02",
       R"({"headline":null,"content":"Today","model":"m","prompt_version":"kelm-desktop-brief-2"})", true},
      {"today's without a version", "2026-03-02",
       R"({"headline":null,"content":"Today","model":"m","prompt_version":null})", true},
      {"today's unreadable", "2026-03-02", "not json", true},
      {"yesterday's by this writer", "2026-03-01",
       R"({"headline":null,"content":"Then","model":"m","prompt_version":"kelm-desktop-brief-3"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
    auto lock = store::lock_store(s);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("DELETE FROM generated_docs"));
    auto insert = (*lock)->prepare(
        "INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at) "
        "VALUES ('brief', ?1, ?1, ?2, '2026-03-02T06:00:00.000Z', '2026-03-02T06:00:00.000Z')");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, c.id));
    ASSERT_TRUE(insert->bind(2, c.data));
    ASSERT_TRUE(insert->run());
    }
    EXPECT_EQ(brief_due(s, nine), c.due);
  }
}

TEST_F(Loop, TheBriefIsDueAgainOnceTheReadingItWasWrittenFromMovedOn) {
  auto& s = store();
  const TimePoint nine = *parse_rfc3339("2026-03-02T09:00:00.000Z");
  // Written at the first start, before any mailbox.
  const std::string unchecked =
      R"({"reading":"not_checked","items":0,"reason":"no mailbox is connected"})";
  ASSERT_TRUE(exec(fmt::format(R"sql(
    INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at)
    VALUES ('brief', '2026-03-02', '2026-03-02',
            '{{"headline":null,"content":"Kelm could not fully read what is owed.","model":"m",
              "prompt_version":"kelm-desktop-brief-3","coverage":{{"owed":{0},"mail":{0},
              "calendar":{0},"tasks":{0}}}}}',
            '2026-03-02T06:00:00.000Z', '2026-03-02T06:00:00.000Z'))sql",
                               unchecked)));
  EXPECT_FALSE(brief_due(s, nine));
  ASSERT_TRUE(exec(R"sql(
    INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at)
    VALUES ('imap:me', 'imap', 'me@acme.io', 'ref', '2026-03-02T08:00:00.000Z', NULL))sql"));
  EXPECT_TRUE(brief_due(s, nine));
  // Held back as any due brief is while the first read of the mail goes on.
  ASSERT_TRUE(store::save_setting(s, "pass.mail.more", "1"));
  EXPECT_FALSE(brief_due(s, nine));
}

TEST_F(Loop, AModelPassThatFailedForWantOfTheModelServerRunsAsSoonAsTheServerComes) {
  outcomes_["triage"] = {
      "Ollama is not installed on this computer. Set up can install it in one click.", false,
      false};
  readiness_ = {false, false, true, true};
  auto ran = run_cycles(5);
  // One asking a cycle after the first, which ran every pass but the chain's for the first time.
  ASSERT_EQ(probes_.size(), 4u);
  EXPECT_EQ(probes_[0], 11u);
  std::vector<std::size_t> triage_at;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    if (ran[i] == "triage") triage_at.push_back(i);
  }
  // The second cycle and the third waited out the interval; the fourth found the server and read
  // at once. A run that fails again with the server there keeps its interval.
  ASSERT_EQ(triage_at.size(), 2u);
  EXPECT_GT(triage_at[1], probes_[2]);
  EXPECT_LT(triage_at[1], probes_[3]);
  EXPECT_EQ(std::count(ran.begin() + static_cast<std::ptrdiff_t>(probes_[2]), ran.end(), "brief"),
            1);
  EXPECT_EQ(setting("pass.triage.ok"), "0");
}

TEST_F(Loop, TheModelServerIsNotAskedWhileNoModelPassFailed) {
  outcomes_.erase("brief");
  readiness_ = {true, true, true};
  run_cycles(3);
  EXPECT_TRUE(probes_.empty());
}

TEST_F(Loop, ThePaceBudgetCanHoldReadingPassesBack) {
  ASSERT_TRUE(store::save_setting(store(), "budget.pace", "paused"));
  auto ran = run_cycles(1);
  for (const char* held : {"summarise", "triage", "verify", "eras", "prepare"}) {
    EXPECT_EQ(std::count(ran.begin(), ran.end(), held), 0) << held;
    EXPECT_EQ(setting(store::pass_began_key(held)), "absent");
  }
  // The brief is held only while its route is local, the default.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "brief"), 0);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "mail"), 1);
  ASSERT_TRUE(store::save_setting(store(), "ai.brief.route", "kelm"));
  auto again = run_cycles(1);
  EXPECT_EQ(std::count(again.begin(), again.end(), "brief"), 1);
}

TEST_F(Loop, IdleModelsAreUnloadedAfterAReadingCycleEnds) {
  // The first cycle runs the reading passes; the second runs none of them and unloads once.
  run_cycles(1);
  EXPECT_EQ(unloads_, 0);
  clock_.wall += 1s;
  run_cycles(1);
  EXPECT_EQ(unloads_, 1);
  run_cycles(1);
  EXPECT_EQ(unloads_, 1);
}

}  // namespace
}  // namespace kelm::scheduler
