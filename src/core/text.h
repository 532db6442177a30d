#pragma once
// Unicode text helpers over UTF-8 strings: lower-casing, white space, lengths, cutting.
//
// Text from outside may be invalid UTF-8. Every function here reads each byte that does not begin
// a well-formed sequence (stray continuation bytes, truncated or overlong sequences, surrogates,
// values past U+10FFFF) as one U+FFFD REPLACEMENT CHARACTER, and every text it returns is valid
// UTF-8. The one exception is ascii_lower, which works on bytes and leaves all others unchanged.
// A NUL byte is an ordinary character.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view text);

// The text with every malformed byte replaced by U+FFFD; valid text comes back unchanged.
std::string make_valid_utf8(std::string_view text);

// Full Unicode lower-casing (one character may become several: U+0130 gives "i" + U+0307).
std::string to_lower(std::string_view text);
// Lower-cases A to Z only; every other byte, valid or not, stays as it is.
std::string ascii_lower(std::string_view text);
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

// The text split at Unicode white space, empty pieces dropped, joined with single spaces, then
// lower-cased: the form in which quotes and actions are compared.
std::string normalize_spaces_lower(std::string_view text);

// The length in UTF-16 code units (what the page's JavaScript calls length): characters past
// U+FFFF count 2.
std::size_t utf16_length(std::string_view text);
// The number of code points.
std::size_t char_count(std::string_view text);
// The first n code points, never splitting one; the whole text when it has n or fewer.
std::string cut_chars(std::string_view text, std::size_t n);
// At most n bytes, never ending inside a UTF-8 character: when the byte after the first n
// continues a character, the cut falls before that character. No ellipsis.
std::string cut_bytes(std::string_view text, std::size_t n);

}  // namespace kelm
