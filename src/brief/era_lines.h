#pragma once
// The lines the founder narrative's prompt is given about the founder's eras and about the
// corrections the founder made to the narrative: one line per era, the past ones marked, and one
// line per correction that says something.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brief/eras.h"
#include "core/result.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::brief {

// One narrative correction as the account service gives it: what it is about and what the
// founder put right.
struct Correction {
  std::string topic;
  std::string insight;
};

// "- title (subject, start to end; confirmed by you|inferred)".
std::string era_line(const Era& era);

// Appends the era line of each historical era, in order, with " [past]" after it, until `most`
// lines are appended.
void past_obligation_lines(std::vector<std::string>& lines, std::span<const Era> eras, std::size_t most);

// The next correction of `rest` that gives a line ("topic: insight", or the insight alone when the
// topic is blank; both trimmed), moving `rest` past every correction it looked at; none once
// `rest` is used up. A correction with a blank insight gives no line.
std::optional<std::string> quote_match_closure(std::span<const Correction>& rest);

// The lines of all the corrections, in order, the last 40 of them.
std::vector<std::string> correction_lines(std::span<const Correction> corrections);

// The phases section of the narrative prompt: the lines of the first 8 current eras of the
// namespace in list order, then those of the first 4 historical ones. Fails with the store's
// error text.
Result<std::vector<std::string>> eras_for_brief(store::Store& store, std::string_view account, TimePoint now);

}  // namespace kelm::brief
