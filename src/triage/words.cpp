/*
 * Turns text into sets of comparable words. alnum_runs does the splitting on repaired UTF-8;
 * word_set keeps longer runs as they are, while content_words and action_words share stemmed_words
 * and differ only in their stop list. Sets made by the same function can then be compared with
 * overlap.
 */
#include "triage/words.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kelm::triage {

namespace {

// The stated size must follow the list: one word too many does not compile.
constexpr std::array<std::string_view, 21> kContentStopWords = {
    "the",  "for",  "and",   "with",      "from", "are", "will",  "please", "that", "this", "its",
    "their", "your", "our", "you", "any", "about", "regarding", "can", "could", "would"};

constexpr std::array<std::string_view, 34> kActionStopWords = {
    "the", "a",  "an",   "to",   "for",  "of",     "and",   "or",    "on",  "in",   "at", "by",
    "with", "from", "is", "are", "be", "will", "please", "that", "this", "it", "as", "its",
    "their", "your", "we", "our", "you", "any", "about", "regarding", "so", "up"};

// Runs of letters and digits of an already lower-cased, valid text, kept by byte length.
template <std::size_t N>
std::set<std::string> stemmed_words(std::string_view text,
                                    const std::array<std::string_view, N>& stop_words) {
  // The order matters: stop words are matched on the unstemmed run, so the lists hold whole words.
  // Length is in bytes here, so "né", two characters in three bytes, is kept, while word_set drops
  // it.
  std::set<std::string> words;
  for (auto& run : alnum_runs(to_lower(text))) {
    if (run.size() < 3) continue;
    if (std::find(stop_words.begin(), stop_words.end(), run) != stop_words.end()) continue;
    words.insert(stem_word(run));
  }
  return words;
}

bool ends_with(std::string_view word, std::string_view tail) {
  return word.size() >= tail.size() && word.substr(word.size() - tail.size()) == tail;
}

}  // namespace

// ASCII is answered without the Unicode tables. Beyond it, letter numbers such as Roman numeral
// signs and other numbers such as fractions count as well.
bool is_alnum_char(char32_t c) {
  if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c));
  return g_unichar_isalpha(c) || g_unichar_isdigit(c) ||
         g_unichar_type(c) == G_UNICODE_LETTER_NUMBER ||
         g_unichar_type(c) == G_UNICODE_OTHER_NUMBER;
}

std::vector<std::string> alnum_runs(std::string_view raw) {
  // The GLib calls below step by the lead byte and need valid UTF-8; on a broken sequence they
  // could run past the end.
  const std::string text = make_valid_utf8(raw);
  std::vector<std::string> runs;
  std::string current;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const char* next = g_utf8_next_char(p);
    const gunichar c = g_utf8_get_char(p);
    if (is_alnum_char(c)) {
      current.append(p, next);
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      // A moved-from string has no promised content, so it is cleared before the next run is
      // collected.
      current.clear();
    }
    p = next;
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  for (auto& run : alnum_runs(to_lower(text))) {
    if (g_utf8_strlen(run.data(), static_cast<gssize>(run.size())) >= 3) words.insert(run);
  }
  return words;
}

std::size_t overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t shared = 0;
  for (const auto& word : a) shared += b.count(word);
  return shared;
}

// Only the first matching ending is cut: "meeting" and "meets" both become "meet". The minimum
// lengths leave at least three bytes of a shortened word.
std::string stem_word(std::string_view word) {
  if (word.size() >= 6 && ends_with(word, "ing")) return std::string(word.substr(0, word.size() - 3));
  if (word.size() >= 5 && (ends_with(word, "ed") || ends_with(word, "es"))) {
    return std::string(word.substr(0, word.size() - 2));
  }
  if (word.size() >= 4 && ends_with(word, "s")) return std::string(word.substr(0, word.size() - 1));
  return std::string(word);
}

std::set<std::string> content_words(std::string_view text) {
  return stemmed_words(text, kContentStopWords);
}

std::set<std::string> action_words(std::string_view text) {
  return stemmed_words(text, kActionStopWords);
}

}  // namespace kelm::triage
