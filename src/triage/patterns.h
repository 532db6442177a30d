#pragma once
// The built-in patterns of the reading rules: one process-wide cache from pattern text to its
// compiled form, so every pattern is compiled once, the first time it is needed, and then shared
// read-only by every thread. Matching runs outside the cache's lock.

#include <optional>
#include <string_view>

#include "core/regex.h"

namespace kelm::triage {

// The compiled pattern; the reference stays valid for the life of the process. The patterns are
// all built in, so one that does not compile is a defect of the program and stops it.
const Regex& cached_regex(std::string_view pattern);

// Whether the pattern occurs in the text. A match that runs out of steps counts as no match.
bool pattern_matches(std::string_view pattern, std::string_view text);
// The first match, none when there is none or matching ran out of steps.
std::optional<Match> pattern_find(std::string_view pattern, std::string_view text);

}  // namespace kelm::triage
