#pragma once
// The plain text of mail: HTML bodies turned into text, and the new words of a message cut at its
// quoted history. Pure functions; they never fail and touch nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::mailtext {

// What is known of a body's kind. kHtml: its sender declared it HTML (a text/html part, a service's
// content type "html"), which settles it. kUnknown: a text that may be either (a stored body, a
// service's text field), told apart by the tags it holds.
enum class BodyKind : std::uint8_t { kUnknown, kHtml };

// Plain text of a body (HTML or plain): lines separated by one "\n", runs of blank lines shrunk to
// one, no blank line at either end, entities decoded, invisible characters removed. Tags are
// stripped from a kHtml body always, from a kUnknown one when it looks like HTML.
std::string mail_html_to_text(std::string_view body, BodyKind kind = BodyKind::kUnknown);

// The leading run of ASCII letters and digits of a tag's text; empty when it starts otherwise.
std::string html_tag_name(std::string_view tag);

enum class Disclaimers : bool { kKeep = false, kDrop = true };

// The kept lines of the text, trimmed and joined with "\n": reading stops at a signature
// delimiter, an "On … wrote:" line, an underscore rule or a forward marker (and, with kDrop, a
// disclaimer heading); quoted lines, header lines, blank lines (and, with kDrop, boilerplate
// sentences) are skipped. Empty when nothing is kept.
std::string strip_quoted_history(std::string_view text, Disclaimers disclaimers);

}  // namespace kelm::mailtext
