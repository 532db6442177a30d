/*
 * Turns markdown into plain paragraphs and removes whole sentences whose amounts or dates the
 * source text lacks. Both filters take the same path: the text is cut at blank lines, each
 * paragraph is split into sentences, the survivors are joined again, and a paragraph left empty
 * disappears. Amounts are compared as whole hundredths, so "$5k" and "5,000" meet as 500000, and
 * the currency plays no part. Dates are left to triage::drop_unsupported_lines, which works line
 * by line.
 */
#include "brief/text_checks.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "core/regex.h"
#include "core/text.h"
#include "triage/screens.h"

namespace kelm::brief {

namespace {

constinit const Pattern kSpaceRun(R"re(\s+)re");
// The closing \b means a number glued to other letters does not match: "2b" finds nothing here,
// because a lone "b" is not among these multipliers.
constinit const Pattern kBareNumber(R"re((?i)(\d[\d,]*(?:\.\d+)?)\s?(k|mm|m|bn)?\b)re");
constinit const Pattern kSignAmount(R"re((?i)[$€£¥₹]\s?(\d[\d,]*(?:\.\d+)?)\s?(k|mm|m|bn|b)?\b)re");
constinit const Pattern kWordAmount(
    R"re((?i)\b(\d[\d,]*(?:\.\d+)?)\s?(k|mm|m|bn)?\s?(usd|eur|gbp|pkr|aed|inr|cad|aud|dollars?|euros?|pounds?|rupees?)\b)re");
constinit const Pattern kMarkdownLink(R"re(\[([^\]]+)\]\([^)]*\))re");

// A search that fails gives the same empty list as one that finds nothing, so callers have no
// error path.
std::vector<Match> all_matches(const Pattern& pattern, std::string_view text) {
  auto found = pattern.regex().find_all(text);
  return found ? std::move(*found) : std::vector<Match>{};
}

// Views into `text`, which must outlive them. Empty text gives one empty paragraph, and a third
// newline in a row stays at the start of the next paragraph until collapse_spaces removes it.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find("\n\n", start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
}

// The kept sentences of each paragraph joined by spaces; empty paragraphs go.
std::string join_paragraphs(const std::vector<std::string>& kept) {
  std::string out;
  for (const std::string& paragraph : kept) {
    if (trim(paragraph).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += paragraph;
  }
  return out;
}

// Case is ignored, and a missing or unknown multiplier counts as 1.
std::int64_t multiplier_of(std::optional<std::string_view> text) {
  if (!text) return 1;
  const std::string lower = ascii_lower(*text);
  if (lower == "k") return 1000;
  if (lower == "m" || lower == "mm") return 1000000;
  if (lower == "b" || lower == "bn") return 1000000000;
  return 1;
}

// The span is applied to `text`, so pass the same text the search ran over. A group that took no
// part in the match gives none, which multiplier_of reads as 1.
std::optional<std::string_view> group_text(const Match& match, std::size_t group,
                                           std::string_view text) {
  const auto span = match.group(group);
  if (!span) return std::nullopt;
  return span->of(text);
}

// Bytes from 0x80 up count as letters, so an underscore next to an accented UTF-8 letter is still
// inside a word. The parameter is unsigned because std::isalnum is undefined for negative values.
bool is_letter_or_digit(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

// Emphasis marks and code marks out of one line; "**" stays for the brief's bold phrases.
std::string strip_marks(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '*') {
      // Pairs are taken first and skipped as a unit, so "***x***" becomes "**x**".
      if (i + 1 < line.size() && line[i + 1] == '*') {
        out += "**";
        ++i;
      }
      continue;
    }
    if (c == '`') continue;
    if (c == '_') {
      const bool inside = i > 0 && i + 1 < line.size() &&
                          is_letter_or_digit(static_cast<unsigned char>(line[i - 1])) &&
                          is_letter_or_digit(static_cast<unsigned char>(line[i + 1]));
      if (inside) out += c;
      continue;
    }
    out += c;
  }
  return out;
}

// The bullet has to go before strip_marks, which would delete the "*" of "* three" and leave its
// space behind. Only one bullet is taken, and a failed link replacement leaves the links as they
// were.
std::string plain_line(std::string line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  line = trim_start(std::string_view(line).substr(hashes));
  for (std::string_view bullet : {"- ", "* ", "\u2022 "}) {
    if (line.starts_with(bullet)) {
      line.erase(0, bullet.size());
      break;
    }
  }
  if (auto linked = kMarkdownLink.regex().replace_all(line, "$1")) line = std::move(*linked);
  return strip_marks(line);
}

}  // namespace

std::string collapse_spaces(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  // \s covers line breaks and the no-break space. If the replacement fails, the text is only
  // trimmed.
  auto spaced = kSpaceRun.regex().replace_all(valid, " ");
  return trim(spaced ? *spaced : valid);
}

std::size_t word_count(std::string_view text) {
  const std::string spaced = collapse_spaces(text);
  // Words are counted as spaces plus one, which would make an empty text one word.
  if (spaced.empty()) return 0;
  return static_cast<std::size_t>(std::count(spaced.begin(), spaced.end(), ' ')) + 1;
}

std::vector<std::string> split_sentences(std::string_view text) {
  const std::string spaced = collapse_spaces(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    const char c = spaced[i];
    // The mark needs a space or the end after it, so "3.5" stays whole, while "e.g. this" is cut
    // after "e.g.". Testing for ' ' is enough because collapse_spaces has already turned other
    // white space into it.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == spaced.size() || spaced[i + 1] == ' ')) {
      std::string sentence = trim(std::string_view(spaced).substr(start, i + 1 - start));
      if (!sentence.empty()) out.push_back(std::move(sentence));
      start = i + 1;
    }
  }
  std::string rest = trim(std::string_view(spaced).substr(std::min(start, spaced.size())));
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

std::string plain_prose(std::string_view text) {
  std::vector<std::string> done;
  std::vector<std::string> lines;
  // Several blank lines in a row add nothing, since the second finds `lines` already empty.
  const auto end_paragraph = [&] {
    if (!lines.empty()) done.push_back(join(lines, " "));
    lines.clear();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t at = text.find('\n', start);
    // With no newline left, `at` is the text's end, so `start` goes one past it and the loop
    // stops.
    if (at == std::string_view::npos) at = text.size();
    // Trimming also takes the "\r" of a CRLF line end.
    std::string line = trim(text.substr(start, at - start));
    if (line.empty()) {
      end_paragraph();
    } else {
      lines.push_back(plain_line(std::move(line)));
    }
    start = at + 1;
  }
  end_paragraph();
  return join(done, "\n\n");
}

std::string plain_headline(std::string_view text) {
  std::string out = plain_prose(text);
  // The search resumes at the same position because the erase moves the rest of the text there.
  for (std::size_t at = out.find("**"); at != std::string::npos; at = out.find("**", at))
    out.erase(at, 2);
  return trim(out);
}

std::string cut_to_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // A byte of the form 10xxxxxx continues a character, so `end` steps back to where one starts.
  // text[end] is in range because limit < text.size() here.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return std::string(text.substr(0, end));
}

std::optional<std::int64_t> parse_amount(std::string_view number,
                                         std::optional<std::string_view> multiplier) {
  std::string digits;
  for (const char c : number) {
    if (c != ',') digits += c;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole number must be consumed: an empty one, or one with trailing characters, gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const double hundredths =
      std::round(value * static_cast<double>(multiplier_of(multiplier)) * 100.0);
  if (!std::isfinite(hundredths)) return std::nullopt;
  // The bound is 2^63, the first double too large for int64_t. Casting such a value is undefined,
  // so it is clamped before the cast.
  if (hundredths >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (hundredths <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(hundredths);
}

CheckedText drop_unsupported_amounts(std::string_view text, std::string_view source) {
  // Every number matched in the source counts, with or without a currency, both as written and
  // multiplied: "5k" adds 500 and 500000.
  std::set<std::int64_t> known;
  for (const Match& match : all_matches(kBareNumber, source)) {
    const auto number = group_text(match, 1, source);
    if (!number) continue;
    if (auto bare = parse_amount(*number, std::nullopt)) known.insert(*bare);
    if (auto scaled = parse_amount(*number, group_text(match, 2, source))) known.insert(*scaled);
  }
  CheckedText out;
  std::vector<std::string> kept_paragraphs;
  for (std::string_view paragraph : paragraphs(text)) {
    std::vector<std::string> kept;
    for (std::string& sentence : split_sentences(paragraph)) {
      bool supported = true;
      for (const Pattern* pattern : {&kSignAmount, &kWordAmount}) {
        for (const Match& match : all_matches(*pattern, sentence)) {
          const auto number = group_text(match, 1, sentence);
          const auto amount =
              number ? parse_amount(*number, group_text(match, 2, sentence)) : std::nullopt;
          // One amount missing from `known` is enough to remove the whole sentence.
          if (amount && !known.contains(*amount)) supported = false;
        }
      }
      if (supported) {
        kept.push_back(std::move(sentence));
      } else {
        ++out.removed;
      }
    }
    kept_paragraphs.push_back(join(kept, " "));
  }
  out.text = join_paragraphs(kept_paragraphs);
  return out;
}

CheckedText drop_unsupported_dates(std::string_view text, std::string_view source) {
  CheckedText out;
  std::vector<std::string> kept_paragraphs;
  for (std::string_view paragraph : paragraphs(text)) {
    // The line filter sees one sentence per line, so a dropped line is a removed sentence.
    // split_sentences has already turned the inner line breaks into spaces, so each "\n" left
    // afterwards is a sentence border and becomes a space again.
    const triage::KeptLines kept =
        triage::drop_unsupported_lines(join(split_sentences(paragraph), "\n"), source);
    out.removed += kept.dropped;
    std::string joined = kept.text;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    kept_paragraphs.push_back(std::move(joined));
  }
  out.text = join_paragraphs(kept_paragraphs);
  return out;
}

}  // namespace kelm::brief
