#pragma once
// Bounds on values the page sends: how a sentence quotes one, and the checks on values that are
// kept or acted on. Each check answers nothing, or the sentence that names the argument and its
// bound; `field` is the argument's name as the page writes it ("model", "run.taskId").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm {

// The most bytes of a value a sentence quotes.
inline constexpr std::size_t kMostQuotedBytes = 200;
// A value from outside as a sentence quotes it: the whole text when it has at most `most` bytes,
// else the longest start of it within that bound that ends on a whole character, followed by
// "… (N bytes)" with the whole length. Only that start is read, so a sentence about a 10 MB
// argument stays a sentence. Malformed bytes become U+FFFD.
std::string quoted_value(std::string_view text, std::size_t most = kMostQuotedBytes);

// At most `most` characters (code points).
Result<void> check_length(std::string_view field, std::string_view text, std::size_t most);
// At least one character that is not white space, and at most `most` characters.
Result<void> check_filled(std::string_view field, std::string_view text, std::size_t most);
// Between `low` and `high`, both included.
Result<void> check_range(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high);
Result<void> check_range(std::string_view field, double value, double low, double high);

}  // namespace kelm
