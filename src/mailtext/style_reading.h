#pragma once
// How the page's engine reads a mail's style, as far as its bounds need: CSS as its tokenizer
// splits it, the HTML or XML around a sheet with its character references decoded, where a tag
// ends, and whether a style attribute nests too deep. What the judging of a mail's own sheets
// (style_bounds.cpp) and of the SVG images it writes as data: URLs (data_images.cpp) share.
// Internal to those files (only they include it); every function reads only what it is given.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kelm::mailtext::style_reading {

// ---- CSS, as its tokenizer splits it ----

inline bool css_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
inline bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the characters of a text decoded from another were written in that other: pairs of (index
// in the decoded text, index in the written one where the character's writing begins), in order.
// Only each "d", "D" and "\" is noted: a data: URL begins with one of them, written plainly or
// as the start of a CSS escape.
using Origins = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the character at `index` of a decoded text was written; Origins notes every one asked.
std::size_t origin_of(const Origins& origins, std::size_t index);

// The character a CSS escape's hex digits at `i` stand for, `i` moved past them and the one white
// space after them; U+FFFD for none, a surrogate or past the last.
char32_t css_hex_escape(std::string_view s, std::size_t& i);

// Where the scheme of a URL begins when it is data:, as a URL parser reads it: after the C0
// controls and spaces it starts with, tabs and line breaks left out wherever they stand.
std::optional<std::size_t> data_scheme(std::string_view url);

// A string's or an unquoted url's value, its escapes read, and where its letters were written in
// the CSS text.
struct CssText {
  std::string value;
  Origins origins;
};

// Read past any bound, to find every URL.
inline constexpr int kUnbounded = std::numeric_limits<int>::max() - 1;

// How deep the blocks of `css` nest, counted as css_nesting counts them: reading stops past
// `limit`, which then is answered plus one. `imports`, when given, receives where each "@import"
// stands (the offset of its "@"); `urls` each string and unquoted url whose value is a data: URL.
int read_css(std::string_view css, int limit, std::vector<std::size_t>* imports = nullptr,
             std::vector<CssText>* urls = nullptr);

// ---- HTML around it ----

inline bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool alnum(char c) { return letter(c) || is_ascii_digit(c); }

// An attribute of XML has its tabs and line breaks read as spaces.
enum class Place : std::uint8_t { kAttribute, kText, kXmlAttribute };

// The text as the HTML parser hands it on, as far as CSS can tell: references to ASCII characters
// decoded, every other reference as U+FFFD. A bare name ("&quot") is decoded as the parser does:
// in an attribute only when neither a letter, a digit nor "=" follows it. XML reads the references
// it knows alike, and ends the document at any other.
std::string decoded(std::string_view text, Place place, Origins* origins = nullptr);

// Where the tag whose attributes begin at `p` ends: at its ">" (or the end of the text), a quote
// opening a value only where a value begins, as the parser reads it. None when that is further
// than `budget` allows, which is what it read is taken from.
std::optional<std::size_t> tag_end(std::string_view html, std::size_t p, std::size_t& budget);

bool starts_folded(std::string_view html, std::size_t at, std::string_view word);

// How the markup around a sheet is read: HTML, or XML, as the document of an SVG image is.
enum class Markup : std::uint8_t { kHtml, kXml };

// A sheet as SVG content reads it, where the parser decodes references and takes a comment or a
// CDATA section out of the text: none when an element inside leaves its text unsure. In XML the
// sheet ends at the first end tag, and a comment only at "-->". `read`, when given, receives how
// much of `content` was read.
std::optional<std::string> foreign_sheet(std::string_view content, Markup markup,
                                         Origins* origins = nullptr, std::size_t* read = nullptr);

// Whether a name ending before `after` is given a value: "=" follows it, white space around.
bool gives_value(std::string_view html, std::size_t after);

// Whether "style" at `at` starts an attribute's name that is given a value nested too deep. Every
// such word of the markup is judged, inside values, text and sheets too, since any of them may be
// what the engine takes for an attribute; `budget` bounds what all of them may read, and a value
// read past it counts as too deep.
bool deep_attribute(std::string_view html, std::size_t at, std::size_t& budget,
                    Place place = Place::kAttribute);

}  // namespace kelm::mailtext::style_reading
