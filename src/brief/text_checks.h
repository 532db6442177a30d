#pragma once
// The checks every text a model writes for the founder passes before it is stored (the morning
// brief, the narrative, a reply draft): markdown turned into plain paragraphs, and every sentence
// removed whole that names a calendar date or a money amount the evidence does not hold. Pure
// functions; the patterns are compiled once and shared by every thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::brief {

// The text's runs of white space (line breaks too) made single spaces, both ends trimmed.
std::string collapse_spaces(std::string_view text);
// The number of runs of characters between white space.
std::size_t word_count(std::string_view text);

// Sentences end after ".", "!" or "?" followed by a space or the end; the rest is one more.
std::vector<std::string> split_sentences(std::string_view text);
// Headings, one bullet, links, emphasis and code marks removed; lines of a paragraph joined by
// spaces, paragraphs by "\n\n".
std::string plain_prose(std::string_view text);
// plain_prose without any "**", trimmed.
std::string plain_headline(std::string_view text);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_to_bytes(std::string_view text, std::size_t limit);
// In hundredths, the multiplier (k, m, mm, b, bn) applied; none when the number does not read.
std::optional<std::int64_t> parse_amount(std::string_view number,
                                         std::optional<std::string_view> multiplier);

struct CheckedText {
  std::string text;
  std::uint64_t removed = 0;  // sentences taken out
};
// Removes each sentence naming an amount (with a currency sign or word) that `source` lacks.
CheckedText drop_unsupported_amounts(std::string_view text, std::string_view source);
// Removes each sentence naming a calendar date that `source` does not mention.
CheckedText drop_unsupported_dates(std::string_view text, std::string_view source);

}  // namespace kelm::brief
