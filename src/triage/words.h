#pragma once
// Word sets of mail text, the common ground of the reading rules: runs of letters and digits,
// lower-cased, with the short words and the filler of each rule left out. Pure functions.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::triage {

// Whether the code point is a letter or digit (ASCII, or Unicode alphabetic or numeric).
bool is_alnum_char(char32_t c);

// The maximal runs of letters and digits of the text, in order, as written (not lower-cased).
std::vector<std::string> alnum_runs(std::string_view text);

// Distinct lower-cased runs of at least three characters (characters, not bytes).
std::set<std::string> word_set(std::string_view text);
// How many words the two sets share.
std::size_t overlap(const std::set<std::string>& a, const std::set<std::string>& b);

// On bytes: "ing" off a word of 6 bytes or more, else "ed" or "es" off one of 5 or more, else
// "s" off one of 4 or more.
std::string stem_word(std::string_view word);

// Lower-cased runs of at least three bytes, stop words left out, stemmed: what a quote and an
// action are compared on by the guards.
std::set<std::string> content_words(std::string_view text);
// The same with the merging's stop words, which keep "can", "could" and "would".
std::set<std::string> action_words(std::string_view text);

}  // namespace kelm::triage
