/*
 * Decides whether a background pass may use a model now, and tells the page where that reading
 * stands. The gate weighs the saved pace, the power source its caller read and how busy the local
 * model server was in the last ten minutes, then records per pass how new the waiting work is.
 * After a successful run, note_model_pass replaces that level with what the gate expected to
 * remain, and background_reading_view turns the highest level into a sentence. The records sit in
 * one process-wide state, whose mutex is not held while the store or a work list is read.
 */
#include "model/budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/text.h"
#include "model/reading_model.h"
#include "store/queries.h"
#include "store/settings.h"

namespace kelm::model {

namespace {

// The instant is the end of a call, so one that began before the bound but ended after it is
// returned too; busy_ms cuts off the part outside.
constexpr std::string_view kOllamaCallTimes = R"sql(
  SELECT at, ms FROM facts WHERE event = 'called' AND name = 'post:ollama' AND at >= ?1 AND ms IS NOT NULL
)sql";

constexpr std::int64_t kWindowMs = 600'000;

struct BudgetState {
  std::mutex mutex;
  // The newest level among a pass's waiting conversations, as the gate last listed them or as a
  // finished run left it.
  std::vector<std::pair<std::string, ReadingLevel>> levels;
  // The level that will remain if the granted run reads all it was allowed to; note_model_pass
  // moves it into levels.
  std::vector<std::pair<std::string, ReadingLevel>> levels_after_run;
  std::optional<std::string> last_model_pass_at;
  bool model_pass_mark = false;
  // Why the gate last refused; none once a run has been granted since.
  std::optional<ReadingPhase> last_hold;
};

// Process-wide because the reading budget is the program's, not a caller's: every pass and command
// that reads mail with a model draws on the same levels, and the page shows that one account.
BudgetState& budget_state() {
  // Never deleted, so a thread still running while the process exits does not meet a destroyed
  // mutex.
  static auto* s = new BudgetState();
  return *s;
}

// The caller holds the state's mutex. Replacing an existing entry keeps one level per pass.
void put(std::vector<std::pair<std::string, ReadingLevel>>& list, std::string_view pass, ReadingLevel level) {
  for (auto& [key, value] : list) {
    if (key == pass) {
      value = level;
      return;
    }
  }
  list.emplace_back(std::string(pass), level);
}

// The busy share, in percent, at which the gate starts to hold. Paused gives 0, which any share
// reaches. Unknown power arrives here as not battery and so gets the mains figure.
std::uint32_t cap_of(Pace pace, bool battery) {
  switch (pace) {
    case Pace::kGentle: return battery ? 10 : 25;
    case Pace::kNormal: return battery ? 20 : 50;
    case Pace::kFast: return battery ? 30 : 80;
    case Pace::kPaused: return 0;
  }
  return 0;
}

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return trim(line);
}

// (end instant in Unix ms, duration ms) of the local model server's calls since `from`.
std::vector<std::pair<std::int64_t, std::int64_t>> ollama_call_times(store::Store& store, TimePoint from) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto lock = store::lock_store(store);
  if (!lock) return out;
  auto statement = (*lock)->prepare(kOllamaCallTimes);
  if (!statement) return out;
  const std::string since = format_rfc3339(from);
  if (!statement->bind(1, since)) return out;
  for (auto more = statement->step(); more && *more; more = statement->step()) {
    auto at = parse_rfc3339(statement->text(0));
    if (!at) continue;
    out.emplace_back(unix_millis(*at), statement->int64(1));
  }
  return out;
}

// Sums the part of each call that lies between start and now. A two-minute call that ended nine
// minutes ago began eleven minutes ago, so in a ten-minute window it adds 60 s. Calls that overlap
// in time are each added in full, so the sum can exceed the span.
std::uint64_t busy_ms(store::Store& store, TimePoint start, TimePoint now) {
  const std::int64_t window_start = unix_millis(start);
  const std::int64_t end_limit = unix_millis(now);
  std::uint64_t busy = 0;
  for (const auto& [end, raw_ms] : ollama_call_times(store, start)) {
    const std::int64_t ms = std::max<std::int64_t>(raw_ms, 0);
    const std::int64_t covered = std::min(end_limit, end) - std::max(end - ms, window_start);
    // Zero or below when the call lies outside the span; the cast to unsigned would turn a
    // negative value into a huge one.
    if (covered > 0) busy += static_cast<std::uint64_t>(covered);
  }
  return busy;
}

// Asks local_day at each step instead of subtracting the time of day, so a day of 23 or 25 hours
// works too. On an ordinary day 12:34:56.789 goes by hours to 00:34:56.789, by minutes to
// 00:00:56.789 and by seconds to 00:00:00.789; the floor drops the rest.
TimePoint local_midnight(TimePoint now) {
  const std::string day = local_day(now);
  // The instant whose local day starts the day: walk back from now in whole hours, then minutes.
  TimePoint t = now;
  for (auto step : {std::chrono::minutes(60), std::chrono::minutes(1)}) {
    while (local_day(t - step) == day) t -= step;
  }
  while (local_day(t - std::chrono::seconds(1)) == day) t -= std::chrono::seconds(1);
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

std::string_view to_string(Pace pace) {
  switch (pace) {
    case Pace::kGentle: return "gentle";
    case Pace::kNormal: return "normal";
    case Pace::kFast: return "fast";
    case Pace::kPaused: return "paused";
  }
  return "gentle";
}

std::optional<Pace> pace_from_name(std::string_view name) {
  for (Pace pace : {Pace::kGentle, Pace::kNormal, Pace::kFast, Pace::kPaused}) {
    if (to_string(pace) == name) return pace;
  }
  return std::nullopt;
}

const JsonEnum<Pace>& json_shape(const Pace*) {
  // The words must match to_string(Pace), by which the stored setting is read back; a new pace
  // goes in both.
  static const JsonEnum<Pace> shape("enum Pace", {"gentle", "normal", "fast", "paused"});
  return shape;
}

Pace load_pace(store::Store& store) {
  auto value = store::load_setting(store, "budget.pace");
  if (!value || !*value) return Pace::kGentle;
  return pace_from_name(**value).value_or(Pace::kGentle);
}

PowerSource power_source_from(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // Tells a folder that cannot be opened from an empty one, which ends as mains.
  if (error) return {PowerSource::Kind::kUnknown, std::nullopt};
  bool mains_online = false;
  std::optional<std::uint32_t> battery;
  bool has_battery = false;
  for (const auto& entry : entries) {
    const auto type = read_line(entry.path() / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      mains_online = mains_online || read_line(entry.path() / "online") == "1";
    } else if (*type == "Battery") {
      // A battery reported as absent is passed over; without a present file it counts as present.
      if (read_line(entry.path() / "present") == "0") continue;
      has_battery = true;
      if (auto capacity = read_line(entry.path() / "capacity")) {
        std::uint32_t percent = 0;
        const auto [end, failed] = std::from_chars(capacity->data(), capacity->data() + capacity->size(), percent);
        // Takes a number from 0 to 100 with nothing after it: "42" is kept, "42%" is ignored.
        if (failed == std::errc() && end == capacity->data() + capacity->size() && percent <= 100) battery = percent;
      }
    }
  }
  if (mains_online || !has_battery) return {PowerSource::Kind::kAc, std::nullopt};
  return {PowerSource::Kind::kBattery, battery};
}

std::string_view to_string(PowerSource::Kind kind) {
  switch (kind) {
    case PowerSource::Kind::kAc:
      return "ac";
    case PowerSource::Kind::kBattery:
      return "battery";
    case PowerSource::Kind::kUnknown:
      break;
  }
  return "unknown";
}

PowerSource power_source() { return power_source_from("/sys/class/power_supply"); }

std::uint32_t busy_share_last_10_min(store::Store& store, TimePoint now) {
  const std::uint64_t busy = busy_ms(store, now - std::chrono::milliseconds(kWindowMs), now);
  // Overlapping calls can pass 100 %, hence the upper limit. The division rounds down: 144'000 ms
  // gives 24, 150'000 ms gives 25.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(busy * 100 / kWindowMs, 100));
}

std::uint32_t busy_minutes_today(store::Store& store, TimePoint now) {
  return static_cast<std::uint32_t>(busy_ms(store, local_midnight(now), now) / 60'000);
}

// The first check that applies decides. A pass that clears them gets a full run, except that a
// class 1 pass on battery may read fresh mail alone and is held when there is none. For ages of 1,
// 2, 3 and 120 hours on battery it grants three fresh conversations and expects the recent level
// to remain.
ReadingGate may_read_in_background(store::Store& store, std::string_view pass, int pass_class,
                                   const WorkList& work, const PowerSource& power,
                                   const Clock& clock) {
  const TimePoint at = clock.now();
  const Pace pace = load_pace(store);
  const std::uint32_t share = busy_share_last_10_min(store, at);
  // Takes the mutex itself, which is not recursive, so it must be called with the mutex free.
  auto hold = [&](ReadingPhase phase) {
    std::lock_guard lock(budget_state().mutex);
    budget_state().last_hold = phase;
    return ReadingGate{ReadingGate::Kind::kHold, 0};
  };
  if (pace == Pace::kPaused) return hold(ReadingPhase::kPaused);
  // A battery whose percentage is unknown does not hold here. The limit is the same as the view's
  // test for below 20.
  if (power.on_battery() && power.battery_percent && *power.battery_percent <= 19) return hold(ReadingPhase::kLowBattery);
  if (pass_class == 2 && power.on_battery()) return hold(ReadingPhase::kBatteryWaits);
  if (share >= cap_of(pace, power.on_battery())) return hold(ReadingPhase::kResting);
  const bool fresh_only = power.on_battery() && pass_class == 1;

  bool listed = false;
  std::uint32_t fresh = 0;
  ReadingLevel rest = ReadingLevel::kNothing;
  if (work) {
    auto chains = work();
    if (chains) {
      listed = true;
      ReadingLevel top = ReadingLevel::kNothing;
      for (const auto& last : *chains) {
        // A chain with no last-message instant, or one that does not parse, counts as backlog.
        // Exactly 24 hours old is still fresh, exactly 14 days still recent.
        ReadingLevel level = ReadingLevel::kBacklog;
        if (last) {
          if (auto instant = parse_rfc3339(*last)) {
            if (*instant >= at - std::chrono::hours(24)) level = ReadingLevel::kFresh;
            else if (*instant >= at - std::chrono::hours(24 * 14)) level = ReadingLevel::kRecent;
          }
        }
        // Relies on the enumerators standing in order from kNothing up to kFresh.
        top = std::max(top, level);
        if (level == ReadingLevel::kFresh) ++fresh;
        else rest = std::max(rest, level);
      }
      std::lock_guard lock(budget_state().mutex);
      // An empty list records kNothing, which the view shows as caught up; a failed list leaves
      // the earlier level in place.
      put(budget_state().levels, pass, top);
    }
  }
  // The lock taken inside the listing block is released by now; taking this one while it was held
  // would deadlock.
  std::lock_guard lock(budget_state().mutex);
  if (!fresh_only) {
    budget_state().last_hold.reset();
    put(budget_state().levels_after_run, pass, ReadingLevel::kNothing);
    return {ReadingGate::Kind::kRun, 0};
  }
  if (listed && fresh > 0) {
    budget_state().last_hold.reset();
    put(budget_state().levels_after_run, pass, rest);
    return {ReadingGate::Kind::kRunFreshOnly, fresh};
  }
  budget_state().last_hold = ReadingPhase::kBatteryWaits;
  return {ReadingGate::Kind::kHold, 0};
}

void note_model_pass(std::string_view pass, bool reading_pass, bool ok, bool more,
                     const Clock& clock) {
  std::lock_guard lock(budget_state().mutex);
  budget_state().last_model_pass_at = clock.now_rfc3339();
  budget_state().model_pass_mark = true;
  ReadingLevel after = ReadingLevel::kNothing;
  for (const auto& [key, level] : budget_state().levels_after_run) {
    if (key == pass) after = level;
  }
  // A failed pass, or one with more to read, keeps the level the gate recorded, so the view goes
  // on showing waiting work.
  if (reading_pass && ok && !more) put(budget_state().levels, pass, after);
}

// The three values are copied under one lock, so they belong to the same moment.
ReadingSnapshot background_reading_snapshot() {
  std::lock_guard lock(budget_state().mutex);
  return {budget_state().model_pass_mark, budget_state().last_hold == ReadingPhase::kResting,
          budget_state().last_model_pass_at};
}

void clear_model_pass_mark() {
  std::lock_guard lock(budget_state().mutex);
  budget_state().model_pass_mark = false;
}

void reset_background_reading_state() {
  std::lock_guard lock(budget_state().mutex);
  budget_state().levels.clear();
  budget_state().levels_after_run.clear();
  budget_state().last_model_pass_at.reset();
  budget_state().model_pass_mark = false;
  budget_state().last_hold.reset();
}

const JsonOut<BackgroundReading>& json_out(const BackgroundReading*) {
  static const auto shape = JsonOut<BackgroundReading>("BackgroundReading")
                                .field("pace", &BackgroundReading::pace)
                                .field("power", &BackgroundReading::power)
                                .field("batteryPercent", &BackgroundReading::battery_percent)
                                .field("state", &BackgroundReading::state)
                                .field("says", &BackgroundReading::says)
                                .field("sharePct", &BackgroundReading::share_pct)
                                .field("capPct", &BackgroundReading::cap_pct)
                                .field("minutesToday", &BackgroundReading::minutes_today);
  return shape;
}

std::string_view to_string(ReadingPhase phase) {
  switch (phase) {
    case ReadingPhase::kPaused: return "paused";
    case ReadingPhase::kLowBattery: return "lowBattery";
    case ReadingPhase::kBatteryWaits: return "batteryWaits";
    case ReadingPhase::kResting: return "resting";
    case ReadingPhase::kReadingNew: return "readingNew";
    case ReadingPhase::kReadingBacklog: return "readingBacklog";
    case ReadingPhase::kCaughtUp: return "caughtUp";
    case ReadingPhase::kNotStarted: return "notStarted";
  }
  return "notStarted";
}

// Lists no work of its own: it shows the levels that the gate and note_model_pass last recorded,
// with the pace and the share read afresh.
BackgroundReading background_reading_view(store::Store& store, const PowerSource& power,
                                          const Clock& clock) {
  const TimePoint at = clock.now();
  const Pace pace = load_pace(store);
  BackgroundReading view;
  view.pace = pace;
  view.power = power.kind;
  view.battery_percent = power.on_battery() ? power.battery_percent : std::nullopt;
  view.share_pct = busy_share_last_10_min(store, at);
  view.minutes_today = busy_minutes_today(store, at);
  view.cap_pct = cap_of(pace, power.on_battery());
  // None means that no pass has listed its work yet; kNothing means that work was listed and none
  // is left.
  std::optional<ReadingLevel> top;
  {
    std::lock_guard lock(budget_state().mutex);
    for (const auto& [key, level] : budget_state().levels)
      top = top ? std::max(*top, level) : level;
  }
  const std::string share = std::to_string(view.share_pct);
  auto set = [&view](ReadingPhase phase, std::string says) {
    view.state = phase;
    view.says = std::move(says);
  };
  // The order decides the sentence. Paused and low battery outrank the work. The battery test
  // precedes the share, so older mail on battery shows as waiting even when the share is at the
  // cap. After that test a battery leaves the fresh level alone, which is why the backlog sentence
  // can say "on power".
  if (pace == Pace::kPaused) {
    set(ReadingPhase::kPaused, "Paused. Kelm reads nothing in the background until you pick a pace; chat still works.");
  } else if (power.on_battery() && power.battery_percent && *power.battery_percent < 20) {
    set(ReadingPhase::kLowBattery, "Paused: on battery at " + std::to_string(*power.battery_percent) + "%");
  } else if (top == ReadingLevel::kNothing) {
    set(ReadingPhase::kCaughtUp, "Caught up");
  } else if (!top) {
    set(ReadingPhase::kNotStarted, "Not started yet: Kelm looks within a minute of opening");
  } else if (power.on_battery() && top != ReadingLevel::kFresh) {
    set(ReadingPhase::kBatteryWaits, "On battery: new mail only. Older conversations wait until you plug in");
  } else if (view.share_pct >= view.cap_pct) {
    set(ReadingPhase::kResting, "Resting: the model was busy " + share + "% of the last 10 minutes, and your pace allows " +
                             std::to_string(view.cap_pct) + "%");
  } else if (top == ReadingLevel::kBacklog) {
    set(ReadingPhase::kReadingBacklog, "Reading backlog on power, " + share + "% of the last 10 minutes");
  } else if (power.on_battery()) {
    set(ReadingPhase::kReadingNew, "Reading new mail on battery, " + share + "% of the last 10 minutes");
  } else {
    set(ReadingPhase::kReadingNew, "Reading new mail, " + share + "% of the last 10 minutes");
  }
  return view;
}

bool is_managed_local_model(std::string_view name) {
  // Compares whole names, case and tag included.
  return std::find(kReadingModels.begin(), kReadingModels.end(), name) != kReadingModels.end();
}

}  // namespace kelm::model
