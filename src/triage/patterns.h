#pragma once
// The reading rules match with the program's shared cache of built-in patterns.

#include "core/regex.h"

namespace kelm::triage {

using kelm::cached_regex;
using kelm::pattern_find;
using kelm::pattern_matches;

}  // namespace kelm::triage
