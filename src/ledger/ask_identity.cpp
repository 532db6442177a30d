/*
 * Reduces stored obligation text to comparable keys and decides whether two keys are the same ask.
 * ask_key normalises sender and quote, byte by byte when the quote is ASCII and by code point
 * otherwise; both roads must yield the same words, or equal asks would stop matching. The action
 * text and time stay raw in the key until is_same_obligation needs them. That function runs plain
 * string comparisons first, then extracts salient tokens and parses times, and answers false at
 * the first check that fails.
 */
#include "ledger/ask_identity.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/text.h"
#include "core/time.h"

namespace kelm::ledger {

namespace {

// Stripped from the ends of a token only, so the comma inside "$4,200" survives. Currency signs
// and "@" are absent because salient_tokens looks for them after trimming.
constexpr std::u32string_view kTrimmed = U",.:;!?}<>…‘’“”*•-_\"[]{/\\|'()–—";

// The ASCII part of kTrimmed, by byte.
constexpr std::array<bool, 128> kTrimmedAscii = [] {
  // Indexed by byte without a bounds check, so callers must pass bytes below 128; ask_key ensures
  // it by testing is_ascii first.
  std::array<bool, 128> table{};
  for (char32_t cp : kTrimmed) {
    if (cp < 128) table[cp] = true;
  }
  return table;
}();

bool is_ascii_space(char c) { return is_unicode_space(static_cast<unsigned char>(c)); }

// The quote's words as ask_key keeps them, for a quote of ASCII alone, which most are: there
// nothing is straightened, white space is a byte and lower-casing maps A to Z.
std::string ascii_quote_words(std::string_view quote) {
  std::string words;
  words.reserve(quote.size());
  std::size_t at = 0;
  while (at < quote.size()) {
    while (at < quote.size() && is_ascii_space(quote[at])) ++at;
    std::size_t begin = at;
    while (at < quote.size() && !is_ascii_space(quote[at])) ++at;
    std::size_t end = at;
    while (begin < end && kTrimmedAscii[static_cast<unsigned char>(quote[begin])]) ++begin;
    while (end > begin && kTrimmedAscii[static_cast<unsigned char>(quote[end - 1])]) --end;
    // A piece made of punctuation alone adds neither a word nor a space: "send - now" becomes
    // "send now".
    if (begin == end) continue;
    if (!words.empty()) words += ' ';
    for (std::size_t i = begin; i < end; ++i) {
      const char c = quote[i];
      words += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return words;
}

// Decodes valid UTF-8 into code points; the text is made valid first.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  const std::string valid = make_valid_utf8(text);
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
  }
  return out;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  // Six bytes is the most g_unichar_to_utf8 writes; it adds no terminator, so the returned length
  // bounds the append.
  char buffer[6];
  for (char32_t cp : cps) {
    out.append(buffer,
               static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(cp), buffer)));
  }
  return out;
}

// The pieces of the text between runs of Unicode white space.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t cp : code_points(text)) {
    if (is_unicode_space(cp)) {
      if (!current.empty()) out.push_back(utf8(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  if (!current.empty()) out.push_back(utf8(current));
  return out;
}

// Takes the piece before trimming, since trim_token would remove the very mark looked for.
bool ends_sentence(std::string_view piece) {
  return !piece.empty() && std::string_view(".!?:").find(piece.back()) != std::string_view::npos;
}

// True when a letter or digit, a dot and a letter stand in a row anywhere, so "invoice.pdf" counts
// and "4.5" does not. Writing the bound as i + 2 keeps it from underflowing on tokens shorter than
// three bytes.
bool is_domain(std::string_view lower) {
  for (std::size_t i = 0; i + 2 < lower.size(); ++i) {
    const auto x = static_cast<unsigned char>(lower[i]);
    const auto y = static_cast<unsigned char>(lower[i + 2]);
    if (lower[i + 1] == '.' && g_ascii_isalnum(x) && g_ascii_isalpha(y)) return true;
  }
  return false;
}

// std::includes needs sorted ranges, which std::set provides. An empty set nests in every other,
// so an action without salient tokens rules nothing out.
bool nests(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end()) ||
         std::includes(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::string trim_token(std::string_view text) {
  std::u32string cps = code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && kTrimmed.find(cps[begin]) != std::u32string_view::npos) ++begin;
  while (end > begin && kTrimmed.find(cps[end - 1]) != std::u32string_view::npos) --end;
  return utf8(std::u32string_view(cps).substr(begin, end - begin));
}

AskKey ask_key(std::string_view sender, std::string_view chain_id, std::string_view quote,
               std::string_view action_text, std::string_view received_at) {
  AskKey key{
      .sender = to_lower(trim(sender)),
      .chain_id = std::string(chain_id),
      .quote = {},
      .action_text = std::string(action_text),
      .received_at = std::string(received_at),
  };
  if (is_ascii(quote)) {
    key.quote = ascii_quote_words(quote);
    return key;
  }
  // Straightening comes before trimming and joining, so a curly "don’t" and a typed "don't" give
  // the same word.
  std::u32string straightened = code_points(quote);
  for (char32_t& cp : straightened) {
    if (cp == U'\u2018' || cp == U'\u2019') cp = U'\'';
  }
  std::string words;
  for (const auto& piece : pieces(utf8(straightened))) {
    std::string word = trim_token(piece);
    if (word.empty()) continue;
    if (!words.empty()) words += ' ';
    words += to_lower(word);
  }
  key.quote = std::move(words);
  return key;
}

std::set<std::string> salient_tokens(std::string_view text) {
  std::set<std::string> tokens;
  // The first word counts as a sentence start, so the capital of "Send" is not taken for a name.
  bool sentence_start = true;
  for (const auto& piece : pieces(text)) {
    const std::string token = trim_token(piece);
    if (token.empty()) {
      // A mark standing alone keeps a sentence start already pending: in "them. - Monday" the dash
      // must not turn Monday into a name.
      sentence_start = sentence_start || ends_sentence(piece);
      continue;
    }
    const std::string lower = to_lower(token);
    const bool digit =
        std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool money = token.find_first_of("$") != std::string::npos ||
                       token.find("£") != std::string::npos ||
                       token.find("¥") != std::string::npos ||
                       token.find("€") != std::string::npos || token.find("₹") != std::string::npos;
    const bool at = token.find('@') != std::string::npos;
    if (digit || money || at || is_domain(lower)) {
      tokens.insert(lower);
    } else if (!sentence_start && g_unichar_isupper(g_utf8_get_char(token.c_str()))) {
      // The pronoun is capitalised wherever it stands, so its capital says nothing about identity.
      const bool pronoun = token == "I" || token.starts_with("I'");
      if (!pronoun) tokens.insert(lower);
    }
    sentence_start = ends_sentence(piece);
  }
  return tokens;
}

bool is_same_obligation(const AskKey& a, const AskKey& b) {
  // An empty sender or quote matches nothing, not even itself; otherwise all asks lacking one
  // would look alike.
  if (a.sender.empty() || a.sender != b.sender) return false;
  if (a.quote.empty() || a.quote != b.quote) return false;
  if (a.chain_id != b.chain_id) {
    // Words are joined by single spaces and the quote is not empty here, so spaces plus one is the
    // word count. Short quotes recur across unrelated threads, hence the minimum.
    const auto words = std::count(a.quote.begin(), a.quote.end(), ' ') + 1;
    if (words < 6) return false;
  }
  if (!nests(salient_tokens(a.action_text), salient_tokens(b.action_text))) return false;
  auto x = parse_rfc3339(a.received_at);
  auto y = parse_rfc3339(b.received_at);
  if (!x || !y) return false;
  // Subtracting the earlier from the later keeps the answer the same whichever ask comes first.
  // The limit is 28 × 86,400 seconds, inclusive.
  const auto apart = *x > *y ? *x - *y : *y - *x;
  return apart <= std::chrono::seconds(2'419'200);
}

}  // namespace kelm::ledger
