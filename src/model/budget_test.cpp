/*
 * Checks the reading gate, the view of its records, the busy-time sums and the reading of the
 * power supply folder. The fixture gives its tests a new store, a fixed clock and UTC as the zone,
 * and clears the process-wide reading state before and after. Its tests write calls and the pace
 * into the store, let the gate record levels from made-up conversation ages, and look at the
 * gate's answer or the view. They pass the power source in, so the machine's own supply plays no
 * part.
 */
#include "model/budget.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "model/reading_model.h"
#include "store/facts.h"
#include "store/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::model {
namespace {

using support::ScopedEnv;
using namespace std::chrono_literals;

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    reset_background_reading_state();
    set_test_now(kNow);
  }
  void TearDown() override {
    clear_test_now();
    reset_background_reading_state();
  }
  // A call to the local model server that ended `ago` before now and took `ms`.
  void ollama_call(std::chrono::milliseconds ago, std::int64_t ms) {
    // The fact gets the instant of the test clock, which counts as the end of the call, so the
    // clock is moved for the write and then put back. A negative ago places the end in the future.
    set_test_now(kNow - ago);
    store::log_fact(*store_, store::FactEvent::kCalled, "post:ollama", 200, ms);
    set_test_now(kNow);
  }
  // Lets the rows of a table share one store: the calls and the pace are deleted, and so are the
  // levels and the last hold, which live outside the store.
  Result<void> exec_clear() {
    reset_background_reading_state();
    KELM_TRY(auto lock, store::lock_store(*store_));
    for (std::string_view sql : {"DELETE FROM facts", "DELETE FROM sync_state WHERE key = 'budget.pace'"}) {
      KELM_TRY(auto statement, lock->prepare(sql));
      KELM_TRY_VOID(statement.run());
    }
    return ok();
  }
  static WorkList chains(std::vector<std::chrono::hours> ages) {
    // Captures a copy, since the list is called after the argument is gone.
    return [ages] {
      std::vector<std::optional<std::string>> out;
      for (auto age : ages) out.push_back(format_rfc3339(kNow - age));
      return Result<std::vector<std::optional<std::string>>>(out);
    };
  }

  // The gate and the view on mains power, as the fixture's machine has it unless a test says.
  ReadingGate gate(std::string_view pass, int pass_class, const WorkList& work,
                   const PowerSource& power = kMains) {
    return may_read_in_background(*store_, pass, pass_class, work, power);
  }
  BackgroundReading view(const PowerSource& power = kMains) {
    return background_reading_view(*store_, power);
  }

  // Static because a default argument cannot use a non-static member.
  static inline const PowerSource kMains{PowerSource::Kind::kAc, std::nullopt};
  // Noon leaves twelve hours since midnight, so the calls of the last minutes belong to today.
  static inline const TimePoint kNow = parse_rfc3339("2026-12-15T12:00:00.000Z").value();
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  // Local midnight depends on the zone; this keeps the machine's own zone out of the result.
  ScopedEnv zone_{"TZ", "UTC"};
};

TEST_F(BudgetTest, BusyShareCountsOnlyTheWindow) {
  ollama_call(1min, 60'000);          // wholly inside: 60 s
  ollama_call(9min, 120'000);         // began 11 minutes ago: 60 s inside
  ollama_call(-1min, 120'000);        // recorded a minute ahead: counts only up to now
  EXPECT_EQ(busy_share_last_10_min(*store_, kNow), (60 + 60 + 60) * 100 / 600);
  // The call from nine minutes ago counts in full here, as all of it lies after midnight.
  EXPECT_EQ(busy_minutes_today(*store_, kNow), 4u);  // 60 + 120 + 60 s
}

// Each row aims at one rule of the gate. The default pace is gentle, capped at 25 % on mains:
// 150'000 ms is 25 % and holds, while 144'000 ms is 24 % and runs, there with unknown power, which
// counts as mains. The 19 % and 20 % rows lie on either side of the low-battery limit.
TEST_F(BudgetTest, TheGateHoldsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> pace;
    PowerSource power;
    int pass_class;
    std::int64_t busy_ms;
    ReadingGate::Kind kind;
    std::uint32_t fresh;
  };
  using K = ReadingGate::Kind;
  const Case cases[] = {
      {"paused", "paused", kMains, 1, 0, K::kHold, 0},
      {"battery 19%", std::nullopt, {PowerSource::Kind::kBattery, 19}, 3, 0, K::kHold, 0},
      {"battery 20% brief", std::nullopt, {PowerSource::Kind::kBattery, 20}, 3, 0, K::kRun, 0},
      {"verify on battery", "fast", {PowerSource::Kind::kBattery, std::nullopt}, 2, 0, K::kHold, 0},
      {"share at the cap", std::nullopt, kMains, 3, 150'000, K::kHold, 0},  // 25 % of ten minutes
      {"under the cap", std::nullopt, {PowerSource::Kind::kUnknown, std::nullopt}, 1, 144'000, K::kRun, 0},
      {"reading on battery", "normal", {PowerSource::Kind::kBattery, 80}, 1, 0, K::kRunFreshOnly, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec_clear());
    if (c.pace) {
      ASSERT_TRUE(store::save_setting(*store_, "budget.pace", *c.pace));
    }
    // Ending exactly now, the whole call lies within the window.
    if (c.busy_ms) ollama_call(0min, c.busy_ms);
    const auto held = gate("summarise", c.pass_class,
                           c.pass_class == 1 ? chains({1h, 2h, 3h, 120h}) : WorkList(), c.power);
    EXPECT_EQ(held.kind, c.kind);
    EXPECT_EQ(held.fresh, c.fresh);
  }
}

// The page reads the power source by its word.
TEST_F(BudgetTest, TheViewWritesThePowerSourceAsItsWord) {
  const struct {
    PowerSource power;
    std::string_view written;
  } cases[] = {{kMains, "ac"},
               {{PowerSource::Kind::kBattery, 50}, "battery"},
               {{PowerSource::Kind::kUnknown, std::nullopt}, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_json(view(c.power))["power"], c.written);
  }
}

// The five ages give three fresh and two recent conversations (120 and 130 hours are under 14
// days), so the gate records fresh for now and recent for afterwards. A successful pass with no
// more to read brings in the recent level, which on battery shows as waiting.
TEST_F(BudgetTest, OnBatteryAFreshOnlyRunLeavesTheOlderLevelAndTheViewSaysSo) {
  const PowerSource battery{PowerSource::Kind::kBattery, 64};
  EXPECT_EQ(view(battery).state, ReadingPhase::kNotStarted);
  const auto fresh = gate("summarise", 1, chains({1h, 2h, 3h, 120h, 130h}), battery);
  ASSERT_EQ(fresh.kind, ReadingGate::Kind::kRunFreshOnly);
  EXPECT_EQ(fresh.fresh, 3u);
  note_model_pass("summarise", true, true, false);
  const auto seen = view(battery);
  EXPECT_EQ(seen.state, ReadingPhase::kBatteryWaits);
  EXPECT_EQ(seen.says, "On battery: new mail only. Older conversations wait until you plug in");
  EXPECT_EQ(seen.power, PowerSource::Kind::kBattery);
  EXPECT_EQ(seen.battery_percent, 64u);
  EXPECT_EQ(seen.cap_pct, 10u);
  EXPECT_TRUE(background_reading_snapshot().model_pass_mark);

  // 48 hours is recent, not fresh, so on battery there is nothing this pass may read.
  const auto old = gate("triage", 1, chains({48h}), battery);
  EXPECT_EQ(old.kind, ReadingGate::Kind::kHold);
}

// The page reads the pace and the phase by their words.
TEST_F(BudgetTest, TheViewWritesThePaceAndThePhaseAsTheirWords) {
  const struct {
    std::string_view stored;
    Pace pace;
    ReadingPhase state;
    std::string_view written_state;
  } cases[] = {
      {"gentle", Pace::kGentle, ReadingPhase::kNotStarted, "notStarted"},
      {"normal", Pace::kNormal, ReadingPhase::kNotStarted, "notStarted"},
      {"fast", Pace::kFast, ReadingPhase::kNotStarted, "notStarted"},
      {"paused", Pace::kPaused, ReadingPhase::kPaused, "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The gate is not called in this loop, so no work is known and the view says kNotStarted,
    // unless the pace is paused, which is tested first.
    ASSERT_TRUE(store::save_setting(*store_, "budget.pace", std::string(c.stored)));
    const auto seen = view();
    EXPECT_EQ(seen.pace, c.pace);
    EXPECT_EQ(seen.state, c.state);
    const auto written = write_json(seen);
    EXPECT_EQ(written["pace"], c.stored);
    EXPECT_EQ(written["state"], c.written_state);
  }
  const struct {
    ReadingPhase phase;
    std::string_view word;
  } words[] = {
      {ReadingPhase::kPaused, "paused"},
      {ReadingPhase::kLowBattery, "lowBattery"},
      {ReadingPhase::kBatteryWaits, "batteryWaits"},
      {ReadingPhase::kResting, "resting"},
      {ReadingPhase::kReadingNew, "readingNew"},
      {ReadingPhase::kReadingBacklog, "readingBacklog"},
      {ReadingPhase::kCaughtUp, "caughtUp"},
      {ReadingPhase::kNotStarted, "notStarted"},
  };
  // Covers the phases that the loop above does not produce as well.
  for (const auto& w : words) EXPECT_EQ(to_string(w.phase), w.word);
}

TEST_F(BudgetTest, ViewSentences) {
  // Low battery is reported even though no work has been listed yet.
  EXPECT_EQ(view({PowerSource::Kind::kBattery, 19}).says, "Paused: on battery at 19%");
  (void)gate("summarise", 1, chains({}));
  (void)gate("triage", 1, chains({}));
  // Both passes listed no conversations. The view takes the highest level of them, so the single
  // 400-hour chain of triage, past the 14 days of recent, is enough to change the sentence next.
  EXPECT_EQ(view().says, "Caught up");
  (void)gate("triage", 1, chains({400h}));
  EXPECT_EQ(view().says, "Reading backlog on power, 0% of the last 10 minutes");
  ASSERT_TRUE(store::save_setting(*store_, "budget.pace", "paused"));
  EXPECT_EQ(view().state, ReadingPhase::kPaused);
}

TEST(PowerSource, ReadsTheSupplyFolder) {
  support::TempDir dir;
  // Ends each text with a newline, which the reader has to drop before it compares.
  auto supply = [&dir](const char* name, std::vector<std::pair<const char*, const char*>> files) {
    std::filesystem::create_directories(dir / name);
    for (auto [file, text] : files) (void)dir.write_file(std::string(name) + "/" + file, std::string(text) + "\n");
  };
  EXPECT_EQ(power_source_from(dir / "missing").kind, PowerSource::Kind::kUnknown);
  EXPECT_EQ(power_source_from(dir.path()).kind, PowerSource::Kind::kAc);  // a desktop: no battery
  // No present file is written, so this also checks that a battery without one counts.
  supply("BAT0", {{"type", "Battery"}, {"capacity", "42"}, {"status", "Discharging"}});
  supply("AC", {{"type", "Mains"}, {"online", "0"}});
  auto battery = power_source_from(dir.path());
  EXPECT_EQ(battery.kind, PowerSource::Kind::kBattery);
  EXPECT_EQ(battery.battery_percent, 42u);
  (void)dir.write_file("AC/online", "1\n");
  // The battery is still there, but a mains supply online decides.
  EXPECT_EQ(power_source_from(dir.path()).kind, PowerSource::Kind::kAc);
}

TEST(ManagedLocalModels, ExactNames) {
  EXPECT_FALSE(is_managed_local_model("qwen3:8b"));
  EXPECT_TRUE(is_managed_local_model("llama3.1:8b"));
  EXPECT_FALSE(is_managed_local_model("Llama3.1:8b"));
}

// The models the scheduler may unload are the ones the program reads mail with and pulls.
TEST(ManagedLocalModels, AreTheReadingModels) {
  for (std::string_view name : kReadingModels) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(is_managed_local_model(name));
  }
  EXPECT_TRUE(is_managed_local_model(kDefaultReadingModel));
  // The whole name is compared, tag included.
  EXPECT_FALSE(is_managed_local_model("gemma3:4b-instruct"));
}

}  // namespace
}  // namespace kelm::model
