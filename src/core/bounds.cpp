/*
 * Cuts outside values down for quoting and checks lengths and ranges, each check returning ok() or
 * a failure whose sentence names the field and its limit.
 */
#include "core/bounds.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace kelm {

std::string quoted_value(std::string_view text, std::size_t most) {
  if (text.size() <= most) return make_valid_utf8(text);
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to that character's lead byte.
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return make_valid_utf8(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

Result<void> check_length(std::string_view field, std::string_view text, std::size_t most) {
  // A text of no more bytes than that cannot have more characters; only longer ones are counted.
  if (text.size() <= most || char_count(text) <= most) return ok();
  return fail(fmt::format("`{}` is too long: it may have at most {} characters", field, most));
}

Result<void> check_filled(std::string_view field, std::string_view text, std::size_t most) {
  // Length goes first, so an overlong text of blanks is reported as too long, not as empty.
  KELM_TRY_VOID(check_length(field, text, most));
  if (trim_start(text).empty()) return fail(fmt::format("`{}` cannot be empty", field));
  return ok();
}

Result<void> check_range(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value >= low && value <= high) return ok();
  return fail(fmt::format("`{}` must be between {} and {}", field, low, high));
}

Result<void> check_range(std::string_view field, double value, double low, double high) {
  // isfinite refuses an infinite value even when a bound is itself infinite.
  if (std::isfinite(value) && value >= low && value <= high) return ok();
  return fail(fmt::format("`{}` must be between {} and {}", field, low, high));
}

}  // namespace kelm
