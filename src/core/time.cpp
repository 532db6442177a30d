#include "core/time.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <unistd.h>

namespace kelm {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Process-wide because now() is: the process's own clock, which commands and passes hand down
// through their context or handle but the deeper layers (the store's housekeeping, the index's
// row writers, the model budget) still read directly where no caller's clock reaches them; the
// tests of those layers fix it for the whole process.
// The fixed instant of tests, in the clock's own ticks; valid only while test_now_set holds.
std::atomic<system_clock::rep> test_now_ticks{0};
std::atomic<bool> test_now_set{false};

// The zone name TZ gives, without the leading ':' or the path into the zoneinfo folder that glibc
// allows around it; none when TZ is not set.
std::optional<std::string_view> tz_variable_name() {
  const char* raw = std::getenv("TZ");
  if (raw == nullptr) return std::nullopt;
  std::string_view name(raw);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  for (std::string_view root : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/"}) {
    if (name.starts_with(root)) name.remove_prefix(root.size());
  }
  return name;
}

// The zone the TZ variable names, when it names one of the database. POSIX rule strings
// ("CET-1CEST") are not zone names.
std::optional<const date::time_zone*> zone_from_tz_variable() {
  const auto given = tz_variable_name();
  if (!given) return std::nullopt;
  const std::string_view name = *given;
  // glibc reads an empty or unknown TZ as UTC; follow it so days agree with the C library.
  if (name.empty()) return nullptr;
  // The zone named UTC has offset zero at every instant, and no zone means UTC, under that same
  // name, to every caller. Answering it here spares the library's list of every zone, a walk of
  // the whole zoneinfo folder that it makes before it loads any zone, in every process that asks
  // for a local day once.
  if (name == "UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* current_zone_or_utc() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The system's zone. Finding it resolves the /etc/localtime link one folder at a time, about ten
// system calls, and the usage day of every model call asks for it. The zone is remembered with
// the link's own text and found again whenever that text changes; a file that is not a link is
// looked at every time, as before.
const date::time_zone* system_zone() {
  constexpr const char* kLink = "/etc/localtime";
  std::array<char, 1024> target{};
  const ssize_t length = ::readlink(kLink, target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
    return current_zone_or_utc();
  const std::string_view link(target.data(), static_cast<std::size_t>(length));
  struct Remembered {
    std::string link;
    const date::time_zone* zone = nullptr;
  };
  thread_local Remembered remembered;
  if (remembered.zone != nullptr && remembered.link == link) return remembered.zone;
  const date::time_zone* zone = current_zone_or_utc();
  // Kept only when the link did not move while the zone was being found.
  std::array<char, 1024> again{};
  const ssize_t again_length = ::readlink(kLink, again.data(), again.size());
  if (zone != nullptr && again_length == length &&
      std::string_view(again.data(), static_cast<std::size_t>(again_length)) == link) {
    remembered = {std::string(link), zone};
  }
  return zone;
}

// "%F" of a day; the common four-digit years without a stream.
std::string day_text(date::sys_days day) {
  const date::year_month_day ymd(day);
  const int year = static_cast<int>(ymd.year());
  if (year < 1000 || year > 9999) return date::format("%F", day);
  return fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Reads exactly `width` ASCII digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool take(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

constexpr std::string_view kShapeReason =
    "expected a date and time such as 2026-03-02T09:15:00Z or 2026-03-02T10:15:00.5+01:00";

}  // namespace

TimePoint now() {
  if (test_now_set.load(std::memory_order_acquire)) {
    return TimePoint(system_clock::duration(test_now_ticks.load(std::memory_order_acquire)));
  }
  return system_clock::now();
}

void set_test_now(TimePoint t) {
  test_now_ticks.store(t.time_since_epoch().count(), std::memory_order_release);
  test_now_set.store(true, std::memory_order_release);
}

void clear_test_now() { test_now_set.store(false, std::memory_order_release); }

std::string Clock::now_rfc3339() const { return format_rfc3339(now()); }

namespace {

class ProcessClock final : public Clock {
 public:
  TimePoint now() const override { return kelm::now(); }
};

}  // namespace

const Clock& process_clock() {
  // Never destroyed: a pass still running on another thread during exit may read it.
  static const ProcessClock* clock = new ProcessClock;
  return *clock;
}

FixedClock::FixedClock(TimePoint t) : ticks_(t.time_since_epoch().count()) {}

TimePoint FixedClock::now() const {
  return TimePoint(system_clock::duration(ticks_.load(std::memory_order_acquire)));
}

void FixedClock::set(TimePoint t) {
  ticks_.store(t.time_since_epoch().count(), std::memory_order_release);
}

void FixedClock::advance(system_clock::duration by) {
  ticks_.fetch_add(by.count(), std::memory_order_acq_rel);
}

std::string format_rfc3339(TimePoint t) {
  // Written by hand rather than through date::format, whose stream and locale set-up cost more
  // than the digits: an import writes this once per message. The clock's range keeps the year
  // within four digits.
  const auto millis = date::floor<std::chrono::milliseconds>(t);
  const auto day = date::floor<date::days>(millis);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::milliseconds> time(millis - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string now_rfc3339() { return format_rfc3339(now()); }

std::string format_rfc3339_fewest(TimePoint t) {
  const auto ns = date::floor<nanoseconds>(t);
  const auto whole = date::floor<std::chrono::seconds>(ns);
  const auto fraction = (ns - whole).count();  // 0 ..< 1e9, also before 1970
  std::string out = date::format("%FT%T", whole);
  if (fraction == 0) {
  } else if (fraction % 1'000'000 == 0) {
    out += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    out += fmt::format(".{:06}", fraction / 1'000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += "+00:00";
  return out;
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return fail(std::string(kShapeReason));
  auto month = read_digits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return fail(std::string(kShapeReason));
  auto day = read_digits(text, pos, 2);
  if (!day) return fail(std::string(kShapeReason));
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return fail(std::string(kShapeReason));
  }
  ++pos;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return fail(std::string(kShapeReason));
  auto minute = read_digits(text, pos, 2);
  if (!minute || !take(text, pos, ':')) return fail(std::string(kShapeReason));
  auto second = read_digits(text, pos, 2);
  if (!second) return fail(std::string(kShapeReason));

  std::int64_t fraction_ns = 0;
  if (take(text, pos, '.')) {
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) {
        fraction_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("the fraction of a second has no digits");
  }

  int offset_minutes = 0;
  if (pos >= text.size()) return fail("the time has no offset (Z or +hh:mm)");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto offset_hours = read_digits(text, pos, 2);
    if (!offset_hours || !take(text, pos, ':')) return fail("the offset is not +hh:mm or -hh:mm");
    auto offset_mins = read_digits(text, pos, 2);
    if (!offset_mins) return fail("the offset is not +hh:mm or -hh:mm");
    if (*offset_hours > 23 || *offset_mins > 59) return fail("the offset is out of range");
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return fail("the time has no offset (Z or +hh:mm)");
  }
  if (pos != text.size()) return fail("unexpected text after the offset");

  if (*month < 1 || *month > 12) return fail(fmt::format("month {:02} does not exist", *month));
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  if (!ymd.ok())
    return fail(fmt::format("{:04}-{:02}-{:02} is not a day of the calendar", *year, *month, *day));
  if (*hour > 23) return fail(fmt::format("hour {:02} is out of range", *hour));
  if (*minute > 59) return fail(fmt::format("minute {:02} is out of range", *minute));
  if (*second > 59) return fail(fmt::format("second {:02} is out of range", *second));

  const auto local = date::sys_days(ymd) + std::chrono::hours(*hour) +
                     std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  const auto utc = local - std::chrono::minutes(offset_minutes);
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); "0001-01-01T00:00:00Z", which
  // some services send for "never", must fail rather than wrap around.
  if (utc < date::ceil<std::chrono::seconds>(TimePoint::min()) ||
      utc >= date::floor<std::chrono::seconds>(TimePoint::max())) {
    return fail("the instant lies outside the years the clock can hold (1678 to 2262)");
  }
  return TimePoint(std::chrono::duration_cast<system_clock::duration>(utc.time_since_epoch() +
                                                                      nanoseconds(fraction_ns)));
}

std::string utc_instant(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  return parsed ? format_rfc3339(*parsed) : std::string(text);
}

const date::time_zone* local_zone() {
  if (auto from_tz = zone_from_tz_variable()) return *from_tz;
  return system_zone();
}

std::string local_day(TimePoint t) {
  const auto seconds = date::floor<std::chrono::seconds>(t);
  if (const date::time_zone* zone = local_zone()) {
    try {
      const auto local = zone->to_local(seconds);
      return day_text(date::sys_days(date::floor<date::days>(local).time_since_epoch()));
    } catch (const std::exception&) {
      // A broken zone file: fall through to UTC rather than lose the day.
    }
  }
  return day_text(date::floor<date::days>(seconds));
}

std::int64_t local_seconds_of_day(TimePoint t) {
  const auto seconds = date::floor<std::chrono::seconds>(t);
  if (const date::time_zone* zone = local_zone()) {
    try {
      const auto local = zone->to_local(seconds);
      return (local - date::floor<date::days>(local)).count();
    } catch (const std::exception&) {
    }
  }
  return (seconds - date::floor<date::days>(seconds)).count();
}

WallTime local_wall_time(TimePoint t) {
  const auto precise = date::floor<system_clock::duration>(t);
  if (const date::time_zone* zone = local_zone()) {
    try {
      return {TimePoint(zone->to_local(precise).time_since_epoch())};
    } catch (const std::exception&) {
    }
  }
  return {precise};
}

TimePoint local_to_instant(WallTime wall) {
  const date::local_time<system_clock::duration> local(wall.as_utc.time_since_epoch());
  if (const date::time_zone* zone = local_zone()) {
    try {
      const date::local_info info = zone->get_info(date::floor<std::chrono::seconds>(local));
      switch (info.result) {
        case date::local_info::unique:
        case date::local_info::ambiguous:
          // The first reading of a repeated hour is the one before the clocks went back.
          return TimePoint(local.time_since_epoch() - info.first.offset);
        case date::local_info::nonexistent:
          return wall.as_utc;
      }
    } catch (const std::exception&) {
    }
  }
  return wall.as_utc;
}

std::string local_zone_name() {
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return "UTC";
  return std::string(zone->name());
}

std::optional<std::string> known_zone_name() {
  // UTC is answered without looking it up (zone_from_tz_variable), so it is known by its name.
  if (tz_variable_name() == "UTC") return std::string("UTC");
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return std::nullopt;
  return std::string(zone->name());
}

std::int64_t unix_millis(TimePoint t) {
  return date::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace kelm
