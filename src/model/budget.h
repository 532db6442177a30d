#pragma once
// The background-reading pace budget: whether a model-using background pass may run now, and
// whether it may read everything or only fresh mail, from the founder's pace (setting
// `budget.pace`), the power source, and how busy the local model server was over the last ten
// minutes (the durations of the "post:ollama" calls). Foreground calls are never gated. The
// process-wide state behind one mutex is never stored; a poisoned lock does not exist here (the
// state is plain values, so a throwing writer cannot leave it half written).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::model {

enum class Pace : std::uint8_t { kGentle, kNormal, kFast, kPaused };
std::string_view to_string(Pace pace);  // "gentle", "normal", "fast", "paused"
std::optional<Pace> pace_from_name(std::string_view name);
const JsonEnum<Pace>& json_shape(const Pace*);
// The setting, gentle when unset, unreadable or unknown.
Pace load_pace(store::Store& store);

struct PowerSource {
  enum class Kind : std::uint8_t { kAc, kBattery, kUnknown };
  Kind kind = Kind::kUnknown;
  std::optional<std::uint32_t> battery_percent;  // on battery, when known
  bool on_battery() const { return kind == Kind::kBattery; }
};
// "ac", "battery" or "unknown", as the page shows it.
std::string_view to_string(PowerSource::Kind kind);
// From /sys/class/power_supply: a mains supply online is ac; mains offline with a battery is
// battery (with its capacity); no battery is ac; an unreadable folder is unknown (counted as
// mains). Read afresh at every call; the gate and the view take what their caller read, so that a
// test gives the power it means.
PowerSource power_source();
// The same read from another folder, for tests of the reading itself.
PowerSource power_source_from(const std::filesystem::path& folder);

// Busy share of the last 600 s, 0..100, and whole busy minutes since local midnight.
std::uint32_t busy_share_last_10_min(store::Store& store, TimePoint now);
std::uint32_t busy_minutes_today(store::Store& store, TimePoint now);

// How new a reading pass's waiting work is.
enum class ReadingLevel : std::uint8_t { kNothing, kBacklog, kRecent, kFresh };

struct ReadingGate {
  enum class Kind : std::uint8_t { kRun, kRunFreshOnly, kHold };
  Kind kind = Kind::kHold;
  std::uint32_t fresh = 0;  // kRunFreshOnly: how many conversations are under 24 hours old
};

// The last-message instants of the chains a reading pass would read next, or an error.
using WorkList = std::function<Result<std::vector<std::optional<std::string>>>()>;

// Class 1: summarise, triage (with a work list); 2: verify, eras, prepare; 3: brief on local.
// The share and the freshness of the work are reckoned at the clock's instant.
ReadingGate may_read_in_background(store::Store& store, std::string_view pass, int pass_class,
                                   const WorkList& work, const PowerSource& power,
                                   const Clock& clock = process_clock());
// Marks a model pass as run, at the clock's instant.
void note_model_pass(std::string_view pass, bool reading_pass, bool ok, bool more,
                     const Clock& clock = process_clock());

struct ReadingSnapshot {
  bool model_pass_mark = false;
  bool last_hold_resting = false;
  std::optional<std::string> last_model_pass_at;
};
ReadingSnapshot background_reading_snapshot();
void clear_model_pass_mark();
// Back to the state of a fresh process; for tests.
void reset_background_reading_state();

// What background reading is doing now, as the page names it.
enum class ReadingPhase : std::uint8_t {
  kPaused,
  kLowBattery,
  kBatteryWaits,
  kResting,
  kReadingNew,
  kReadingBacklog,
  kCaughtUp,
  kNotStarted
};
// "paused", "lowBattery", "batteryWaits", "resting", "readingNew", "readingBacklog", "caughtUp",
// "notStarted"
std::string_view to_string(ReadingPhase phase);

struct BackgroundReading {
  Pace pace = Pace::kGentle;
  PowerSource::Kind power = PowerSource::Kind::kUnknown;
  std::optional<std::uint32_t> battery_percent;
  ReadingPhase state = ReadingPhase::kNotStarted;
  std::string says;
  std::uint32_t share_pct = 0;
  std::uint32_t cap_pct = 0;
  std::uint32_t minutes_today = 0;
};
const JsonOut<BackgroundReading>& json_out(const BackgroundReading*);
// Where the reading stands with the power source its caller read.
BackgroundReading background_reading_view(store::Store& store, const PowerSource& power,
                                          const Clock& clock = process_clock());

// The local models the program pulls for reading mail, which the scheduler may unload.
bool is_managed_local_model(std::string_view name);

}  // namespace kelm::model
