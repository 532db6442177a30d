#pragma once
// The fence around text written by anyone but the founder before a model reads it. Each fence
// carries a fresh random label, so the text inside cannot close it by guessing, and runs of three
// angle brackets inside the text are defused first. Safe to call from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// What kind of outside text a fence holds; the name is written into the fence.
enum class OutsideKind : std::uint8_t {
  Mail = 0,
  Calendar = 1,
  Web = 2,
  File = 3,
  Model = 4,
};
std::string_view to_string(OutsideKind kind);  // "mail", "calendar", "web", "file", "model"

// One key=value attribute of the opening line, such as {"tool", "fetch_url"}. White space, "<" and
// ">" are removed from both before they are written.
struct FenceAttribute {
  std::string key;
  std::string value;
};

// "<<<OUTSIDE 0a1b2c source=web tool=fetch_url>>>", a line feed, the defused text, a line feed,
// "<<<END 0a1b2c>>>".
std::string fence_untrusted(OutsideKind kind, const std::vector<FenceAttribute>& attributes,
                            std::string_view text);
// The same under a label given instead of a fresh one. The page's fence is this form written
// with placeholders for the label and the text, so that it cannot drift from this one.
std::string fence_with_label(OutsideKind kind, const std::vector<FenceAttribute>& attributes,
                             std::string_view text, std::string_view label);

// What each run of angle brackets in fenced text becomes, replaced in this order; then trailing
// white space is dropped.
struct DefusedMark {
  std::string_view mark;
  std::string_view defused;
};
inline constexpr std::array<DefusedMark, 2> kDefusedMarks = {{
    {"<<<", "\u2039\u2039\u2039"},
    {">>>", "\u203A\u203A\u203A"},
}};

// The bare form: "<<<0a1b2c", a line feed, the defused text, a line feed, "0a1b2c>>>".
std::string defuse_fence_marks(std::string_view text);

// The text with "<<<" and ">>>" made harmless and trailing white space dropped, without fence
// lines: for short fields (a subject, an address) written into a prompt's own header lines.
std::string defuse_marks(std::string_view text);

// A new label: six lower-case hex digits of a uniformly random 24-bit number, zero-padded, from
// the calling thread's own generator.
std::string fence_nonce();

}  // namespace kelm
