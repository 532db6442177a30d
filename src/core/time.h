#pragma once
// The program's one clock and its RFC 3339 texts. Stored instants are UTC with milliseconds and
// "Z"; days are "YYYY-MM-DD" in the local zone (TZ first, then the system's setting).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace date {
class time_zone;
}

namespace kelm {

using TimePoint = std::chrono::system_clock::time_point;

// The current instant of the process. Tests fix it with set_test_now and release it with
// clear_test_now; both are process-wide and safe to call from any thread. Commands and passes read
// the clock of their context or handle instead, so that a test can give one its own time.
TimePoint now();
void set_test_now(TimePoint t);
void clear_test_now();

// Where a command, a pass and what they call take the current instant from. Each command's context
// and each pass's handle carry one, the process's own unless a test hands in another, and pass it
// down to the functions they call, as a database passes its environment to what it opens.
// Implementations are safe to read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // format_rfc3339(now()).
  std::string now_rfc3339() const;
};

// The process's own clock: it answers now(), the system clock or the instant set with
// set_test_now. Lives until the process ends.
const Clock& process_clock();

// A clock that shows the instant it was last set to, for a test that runs a command or a pass at
// a time of its own without fixing the process's clock. Safe from any thread.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t);
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(std::chrono::system_clock::duration by);

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_;
};

// UTC with exactly three fraction digits (truncated) and "Z": 2026-03-02T09:15:00.000Z.
std::string format_rfc3339(TimePoint t);
// format_rfc3339(now()).
std::string now_rfc3339();
// UTC with "+00:00" and the fewest fraction digits that hold the instant exactly (none, 3, 6 or 9):
// 2026-03-02T09:15:00+00:00, 2026-03-02T09:15:00.250+00:00. Such texts order correctly as text.
std::string format_rfc3339_fewest(TimePoint t);

// Reads an RFC 3339 instant: date, 'T', 't' or a space, time to the second, an optional fraction of
// any length (digits past the ninth are dropped), then "Z", "z" or a numeric offset. A leap second
// (:60) is refused because the clock cannot hold it. The error is the reason alone, lower-case, so
// callers can append it to their own sentence.
Result<TimePoint> parse_rfc3339(std::string_view text);
// The instant in the stored form (format_rfc3339) when the text reads as one; the text unchanged
// otherwise.
std::string utc_instant(std::string_view text);

// The calendar day of the instant in the local zone, "YYYY-MM-DD".
std::string local_day(TimePoint t);
// Whole seconds since local midnight of the instant's local day, 0 to 86399 (more only on a day
// whose clock was turned back).
std::int64_t local_seconds_of_day(TimePoint t);
// A local wall-clock reading (date and time of day in the local zone), held as the instant at which
// a UTC clock would show the same reading, so that its calendar fields read as UTC fields do.
struct WallTime {
  TimePoint as_utc;
};
// The local wall-clock reading of an instant.
WallTime local_wall_time(TimePoint t);
// The instant of a local wall-clock reading. A reading the zone gives twice (clocks going back)
// is the earlier instant; one it skips (clocks going forward) is the reading itself taken as UTC.
TimePoint local_to_instant(WallTime wall);

// The IANA name of the local zone ("Europe/Berlin"); "UTC" when it cannot be told.
std::string local_zone_name();
// The same when the zone can be told; none when TZ names a zone this computer does not have (or
// is empty) or the system's zone cannot be read, though the local day is then reckoned in UTC.
std::optional<std::string> known_zone_name();

// The local zone (TZ first, then the system's setting), or nullptr for UTC when neither gives
// one. Read afresh on every call, so a test that sets TZ sees its zone.
const date::time_zone* local_zone();

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t unix_millis(TimePoint t);

}  // namespace kelm
