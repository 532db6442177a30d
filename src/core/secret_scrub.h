#pragma once
// Keeps one-time codes and password values out of stored text. Mail quoted into the ledger (an
// ask's sentence, a decision's note) sometimes carries a sign-in code or a password; those are
// replaced by "[code removed]" before the text is written, and again by every age sweep over
// what is already stored. Pure, and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

inline constexpr std::string_view kCodeRemoved = "[code removed]";

// The text with every one-time code (a run of 4 to 10 digits that stands alone and has a code
// word such as "code", "OTP" or "PIN" near it) and every password value (after "password:",
// "pwd=" and the like) replaced; none when there is nothing to replace, so scrubbing a scrubbed
// text answers none.
std::optional<std::string> scrub_codes_and_passwords(std::string_view text);

}  // namespace kelm
