#pragma once
// Due dates from the correspondents' own words ("by Friday", "end of month", "3 March"), read
// against the received time of the message the ask was found in. Pure: the same texts always give
// the same answer, and anything ambiguous gives no instant rather than a guess.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "ledger/obligations.h"

namespace kelm::triage {

using ledger::DueSource;

struct DueReading {
  std::optional<std::string> due_at;  // the date at 23:59:59.000 UTC; present unless kNone
  DueSource due_source = DueSource::kNone;
  bool operator==(const DueReading&) const = default;
};

// `reference` is the evidence message's received time (RFC 3339). Never fails.
DueReading resolve_due(std::string_view due, std::string_view reference);

// 1 to 12 for exactly "jan" … "dec" in any letter case; none otherwise.
std::optional<unsigned> month_number(std::string_view name);

// The weekday (Monday 0 … Sunday 6) on or after the date.
date::sys_days next_weekday(date::sys_days from, unsigned weekday);

}  // namespace kelm::triage
