#pragma once
// Unicode text helpers over UTF-8 strings: lower-casing, white space, lengths, cutting.
//
// Text from outside may be invalid UTF-8. Every function here reads each byte that does not begin
// a well-formed sequence (stray continuation bytes, truncated or overlong sequences, surrogates,
// values past U+10FFFF) as one U+FFFD REPLACEMENT CHARACTER, and every text it returns is valid
// UTF-8. The exceptions are the ascii_ functions, which work on bytes and leave every byte they do
// not name unchanged. A NUL byte is an ordinary character.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// The text with every malformed byte replaced by U+FFFD; valid text comes back unchanged.
std::string make_valid_utf8(std::string_view text);

// Appends the code point written as UTF-8 (the caller keeps it at or below U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The character that starts at byte `i` of valid UTF-8 text, with its length in bytes.
char32_t utf8_char_at(std::string_view text, std::size_t i, std::size_t& length);
// The length in bytes of the well-formed character that starts at byte `i` (i < text.size()) of
// any text; 0 when the bytes there are malformed or cut off by the end.
std::size_t utf8_char_length(std::string_view text, std::size_t i);

// Full Unicode lower-casing (one character may become several: U+0130 gives "i" + U+0307).
std::string to_lower(std::string_view text);
// Lower-cases A to Z only; every other byte, valid or not, stays as it is.
std::string ascii_lower(std::string_view text);
char ascii_lower(char c);
// Whether the texts are the same once A to Z are lower-cased in both.
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether the text begins with `prefix` once A to Z are lower-cased in both.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
// A hash of texts that finds a std::string key by a string_view without making one (with
// std::equal_to<> as the equality of an unordered container).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The system's sentence for an errno value ("No such file or directory").
std::string os_error_text(int error);

// Whether the byte is a space, a tab, a carriage return or a line feed.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Whether the byte is one of 0 to 9.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Whether every byte is ASCII (under 0x80): such a text is valid UTF-8, one character per byte.
bool is_ascii(std::string_view text);

// Whether the code point has the Unicode White_Space property: TAB to CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Zero-width space U+200B
// and the byte-order mark U+FEFF are not white space.
bool is_unicode_space(char32_t code_point);

// The text without Unicode white space at both ends, at the start, or at the end.
std::string trim(std::string_view text);
std::string trim_start(std::string_view text);
std::string trim_end(std::string_view text);
// The same as trim_start for text that is valid UTF-8 already, as a view into it: nothing copied.
std::string_view trim_start_valid(std::string_view valid);
// The text without any of the bytes of `blanks` at both ends, as a view into it. The default is
// the white space of line-based formats; callers whose format names another set pass it.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n";
std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiBlanks);

// The pieces between commas, as they stand: "" gives one empty piece, "a,,b" three.
std::vector<std::string> split_commas(std::string_view text);
// The parts with `separator` between each two, empty parts included.
std::string join(std::span<const std::string> parts, std::string_view separator);

// The text split at Unicode white space, empty pieces dropped, joined with single spaces.
std::string collapse_spaces(std::string_view text);
// collapse_spaces, then lower-cased: the form in which quotes and actions are compared.
std::string normalize_spaces_lower(std::string_view text);

// The length in UTF-16 code units (what the page's JavaScript calls length): characters past
// U+FFFF count 2.
std::size_t utf16_length(std::string_view text);
// The number of code points.
std::size_t char_count(std::string_view text);
// The number of words as a full-text index with SQLite's unicode61 tokenizer splits the text:
// runs of letters, digits, marks and private-use characters, everything else between them.
std::size_t word_count(std::string_view text);
// The first n code points, never splitting one; the whole text when it has n or fewer.
std::string cut_chars(std::string_view text, std::size_t n);
// At most n bytes, never ending inside a UTF-8 character: when the byte after the first n
// continues a character, the cut falls before that character. No ellipsis.
std::string cut_bytes(std::string_view text, std::size_t n);

}  // namespace kelm
