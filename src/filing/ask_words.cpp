/*
 * Judges asks by their wording, with regular expressions for offers and conditions and with word
 * sets for sameness. offer_kind narrows the quote to the sentence nearest the focus, then to the
 * clause nearest it and the conditional clauses before that, and takes the lowest kind found.
 * actions_overlap reduces both texts to stemmed words and compares the sets. Both paths rest on
 * alnum_runs, which expects UTF-8 text.
 */
#include "filing/ask_words.h"

#include <algorithm>
#include <vector>

#include <glib.h>

#include "core/regex.h"

namespace kelm::filing {

namespace {

// The Regex is never deleted, so the references held by the static locals below stay valid until
// the process ends. g_error aborts the program, so a pattern that does not compile stops it on
// first use.
const Regex& compiled(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) g_error("static pattern compiles");
  return *new Regex(std::move(*regex));
}

// A match that fails with an error counts as no match.
bool matches(const Regex& regex, std::string_view text) {
  auto found = regex.matches(text);
  return found && *found;
}

// A dash breaks a clause only with white space on both sides, so "sign-up" stays whole.
const Regex& clause_break() {
  static const Regex& pattern = compiled(R"((?i)[,;:]|\s[-–—]\s|\bthen\b)");
  return pattern;
}

// Anchored to the start of the clause: "and if you agree" opens a condition, while "tell me if you
// agree" does not.
const Regex& conditional_opening() {
  static const Regex& pattern = compiled(
      R"((?i)^\W*(and\s+|but\s+|so\s+)?(if|once|should|when|whenever|in\s+case|(please\s+)?feel\s+free)\b)");
  return pattern;
}

// The group is case-insensitive except for the code word after "reply": "reply STOP to" matches
// but "reply soon to" does not. The lazy gaps are capped at 160 and 80 characters, which keeps
// far-apart words from pairing up.
const Regex& offer_pattern() {
  static const Regex& pattern = compiled(
      "(?i)\\b("
      R"(once\s+you(['’]ve|\s+have)?\s+(post(ed)?|publish(ed)?|share[sd]?\s+(it|this|that|the\s+post)|tweet(ed)?|sign(ed)?\s+up|join(ed)?|subscribe[sd]?|upgrade[sd]?|go(ne)?\s+live|went\s+live|launch(ed)?)\b)"
      R"(|if\s+you(['’]re|\s+are)\s+(still\s+|at\s+all\s+|ever\s+)?(interested|keen|curious|an?\s+accredited\s+investor)\b)"
      R"(|if\s+(still\s+)?interested\b)"
      R"(|(if|should)\s+you(['’]d|\s+would)?\s+(like|love|wish|want|care)\s+to\s+(invest|join|explore|learn|try|hear|chat|connect|sign\s+up|subscribe|upgrade|participate|take\s+part|be\s+(featured|involved|part)|get\s+(involved|started|featured)|apply|collaborate|partner|discuss|meet|hop\s+on|jump\s+on|grab)\b)"
      R"(|should\s+you\s+(wish|want|decide|choose|be\s+interested)\b)"
      R"(|click(\s+on)?\s+(this|the|my|that|below|the\s+below)\s+link\b.{0,160}?\bto\s+(schedule|book|grab|pick|find|set\s+up)\b)"
      R"(|(book|schedule|grab|pick|find|set\s+up)\s+(a\s+|an\s+|some\s+)?(time|slot|call|meeting|chat)\s+(directly\s+|direct\s+)?(on|in|into|via|through|using|from)\s+my\s+(calendar|calendly|cal|booking\s+page|schedule)\b)"
      R"(|(schedule|book)\s+(a\s+|an\s+)?(meeting|call|time|slot)\s+direct(ly)?\b)"
      R"(|(please\s+)?feel\s+free\s+to\s+(book|schedule|grab|pick)\b)"
      R"(|if\s+you\s+(share|connect|link|sync)\s+your\s+calendar\b)"
      R"(|book\s+(a|some)\s+(time|slot)\b)"
      R"(|book\s+a\s+call\s+(with\s+(me|us)|on\s+my|in\s+my|via|using|through|here)\b)"
      R"(|grab\s+(a|some)\s+time\b)"
      R"(|here(['’]s|\s+is)\s+my\s+(calendar|calendly|booking|scheduling)\s+(link|page)\b)"
      R"(|(you['’]ll|you\s+will)\s+(then\s+|now\s+|also\s+)?be\s+able\s+to\b)"
      R"(|(will\s+be|get|be)\s+rewarded\b)"
      R"(|rewarded\s+with\b)"
      R"(|(win|earn|get|score)\s+(some\s+)?(cool\s+|sweet\s+|free\s+|exclusive\s+)?(merch|swag)\b)"
      R"(|(read|check\s+out|look\s+at|watch)\s+(the|this|that|our|my|their)\s+(full\s+|latest\s+|new\s+|recent\s+)?(article|blog(\s+post)?|post|guide|piece|essay|write-?up|newsletter|video|podcast|episode|webinar|story)s?\b)"
      R"(|worth\s+(a\s+)?(read|look|watch|listen)\b)"
      R"(|here(['’]s|\s+is)\s+(a|the)\s+link\s+to\b)"
      R"(|(want|need|like)\s+(my|our|some\s+of\s+my)\s+help\b)"
      R"(|(happy|glad|here|around|available)\s+to\s+help\b)"
      R"(|bring\s+me\s+(a|an|your|any|some|whatever)\b.{0,80}?\b(or|drafts?|notes?|ideas?|anything|whatever|nothing)\b)"
      R"(|tell\s+me\s+(what|about\s+what)\s+you(['’]re|\s+are)\s+(building|working\s+on|making|up\s+to)\b)"
      R"(|reply\s+(with\s+)?(["“”'‘’]\w{1,15}["“”'‘’]|(?-i:[A-Z0-9]{2,12})\s+(to|or|if|for)\b))"
      R"(|(i|we)(['’]d|\s+would)\s+(also\s+)?(be\s+)?(more\s+than\s+|very\s+|really\s+)?(glad|happy|delighted|keen|pleased|love)\s+to\b)"
      R"(|(i['’]m|i\s+am|we['’]re|we\s+are)\s+(also\s+|always\s+|more\s+than\s+|very\s+)?(glad|happy|delighted|keen)\s+to\b)"
      R"(|^\W*(happy|glad|delighted)\s+to\b)"
      R"(|(succeeds?|succeed|works?\s+best|wins?|thrives?|pays\s+off|goes\s+well)\s+(only\s+)?(if|when)\s+you\b)"
      R"(|(the\s+)?(best|founders|teams|companies|startups)\s+(who|that)\s+win\b)"
      ")");
  return pattern;
}

// Broader than the offer pattern and overlapping it, so it must be tried second: "if you'd like to
// join" is an offer, while "if you'd like a copy" only gets as far as this one.
const Regex& soft_condition() {
  static const Regex& pattern = compiled(
      "(?i)\\b("
      R"(if\s+you(['’]d|\s+would)\s+(like|prefer|rather|care|want)\b)"
      R"(|if\s+you\s+(want|wish|prefer|like|choose|decide|fancy)\b)"
      R"(|if\s+you(['’]re|\s+are)\s+(okay|ok|happy|comfortable|satisfied|fine)\s+with\b)"
      R"(|if\s+you(['’]re|\s+are)\s+(ready|up\s+for)\b)"
      R"(|(when|whenever)\s+you(['’]re|\s+are)\s+ready\b)"
      R"(|should\s+you\s+(require|need|have|like|prefer)\b)"
      R"(|(please\s+)?feel\s+free\s+to\b)"
      R"(|in\s+case\s+you\s+(want|wish|need|would\s+like|['’]d\s+like)\b)"
      R"(|if\s+you\s+need\b)"
      R"(|if\s+you\s+have\s+(any\s+)?(further\s+|more\s+|other\s+)?(questions?|concerns?|queries)\b)"
      R"(|if\s+you\s+no\s+longer\b)"
      R"(|if\s+you\s+(did\s*n[o'’]?t|did\s+not|were\s*n[o'’]?t|were\s+not)\b)"
      R"(|if\s+you\s+have\s*n[o'’]?t\s+(requested|authori[sz]ed|performed|initiated|signed\s+up)\b)"
      R"(|if\s+(this|it)\s+(was\s*n[o'’]?t|was\s+not)\s+you\b)"
      R"(|if\s+(it\s+)?(helps|useful|helpful)\b)"
      ")");
  return pattern;
}

// Maximal runs of letters and digits, lower-cased, each with its length in characters.
std::vector<std::pair<std::string, std::size_t>> alnum_runs(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte. The result is a new
  // null-terminated copy, which the loop relies on to stop and which g_free releases below.
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::vector<std::pair<std::string, std::size_t>> runs;
  std::string run;
  std::size_t chars = 0;
  for (const gchar* p = lowered; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_isalnum(c)) {
      // Appends all bytes of the character but counts it once: "été" is 3 characters in 5 bytes.
      run.append(p, g_utf8_next_char(p) - p);
      ++chars;
    } else if (!run.empty()) {
      runs.emplace_back(std::move(run), chars);
      // A moved-from string has no specified content, so it is cleared before the next run is
      // collected.
      run.clear();
      chars = 0;
    }
  }
  // A run that reaches the end of the text has no separator after it to store it.
  if (!run.empty()) runs.emplace_back(std::move(run), chars);
  g_free(lowered);
  return runs;
}

std::size_t overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t shared = 0;
  for (const auto& word : a) shared += b.contains(word) ? 1 : 0;
  return shared;
}

std::string trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Picks the sentence of the text that shares the most words with the focus. Each full stop,
// exclamation mark, question mark or newline ends a sentence whatever follows it, so "v2.5 is
// out." gives "v2." and "5 is out.".
std::string quote_sentence(std::string_view text, std::string_view focus) {
  const auto f = word_set(focus);
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      sentences.push_back(trim_space(text.substr(start, i + 1 - start)));
      start = i + 1;
    }
  }
  sentences.push_back(trim_space(text.substr(start)));
  std::erase_if(sentences, [](const std::string& s) { return s.empty(); });
  // Blank text has no sentence and is returned untrimmed, so the caller still gets a string to
  // work on.
  if (sentences.empty()) return std::string(text);
  std::size_t best = 0;
  std::size_t best_overlap = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto o = overlap(word_set(sentences[i]), f);
    // Only a larger overlap replaces the best, so ties go to the earlier sentence, and the first
    // one is used when none shares a word with the focus.
    if (o > best_overlap) {
      best = i;
      best_overlap = o;
    }
  }
  return sentences[best];
}

// Returns the clause nearest the focus, last, preceded by those earlier clauses that open with a
// condition. The result is never empty.
std::vector<std::string> split_clauses(std::string_view text, std::string_view focus) {
  const std::string s = quote_sentence(text, focus);
  std::vector<std::string> clauses;
  std::size_t start = 0;
  auto breaks = clause_break().find_all(s);
  // If the search fails, the whole sentence is treated as one clause.
  if (breaks) {
    for (const auto& m : *breaks) {
      // The break itself belongs to neither side, so a "then" between two clauses is dropped.
      clauses.push_back(trim_space(std::string_view(s).substr(start, m.span().begin - start)));
      start = m.span().end;
    }
  }
  clauses.push_back(trim_space(std::string_view(s).substr(start)));
  std::erase_if(clauses, [](const std::string& c) { return c.empty(); });
  if (clauses.empty()) return {s};
  const auto f = word_set(focus);
  std::size_t focus_at = 0;
  std::size_t best_overlap = 0;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const auto o = overlap(word_set(clauses[i]), f);
    if (o > best_overlap) {
      focus_at = i;
      best_overlap = o;
    }
  }
  std::vector<std::string> kept;
  // Clauses after the focus are left out, since only a condition stated before the ask is taken to
  // govern it.
  for (std::size_t i = 0; i < focus_at; ++i) {
    if (matches(conditional_opening(), clauses[i])) kept.push_back(clauses[i]);
  }
  kept.push_back(clauses[focus_at]);
  return kept;
}

OfferKind kind_of(std::string_view piece) {
  if (matches(offer_pattern(), piece)) return OfferKind::kOffer;
  if (matches(soft_condition(), piece)) return OfferKind::kConditional;
  return OfferKind::kPlain;
}

constexpr std::string_view kActionStopWords[] = {
    "the", "a",    "an",   "to",  "for",   "of",   "and",  "or",   "on",    "in",   "at",  "by",
    "with", "from", "is",  "are", "be",    "will", "please", "that", "this", "it",  "as",  "its",
    "their", "your", "we", "our", "you",   "any",  "about", "regarding", "so", "up"};

// Cuts at most one ending, and the length floors leave at least three bytes. "sending" and "sends"
// both become "send"; "es" is tried before "s", so "boxes" gives "box" and not "boxe".
std::string stem_word(std::string word) {
  if (word.size() >= 6 && word.ends_with("ing")) return word.substr(0, word.size() - 3);
  if (word.size() >= 5 && (word.ends_with("ed") || word.ends_with("es"))) {
    return word.substr(0, word.size() - 2);
  }
  if (word.size() >= 4 && word.ends_with("s")) return word.substr(0, word.size() - 1);
  return word;
}

}  // namespace

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  for (auto& [run, chars] : alnum_runs(text)) {
    // Counts characters, unlike action_words, which counts bytes: "né" is dropped here but is long
    // enough there.
    if (chars >= 3) words.insert(std::move(run));
  }
  return words;
}

OfferKind offer_kind(std::string_view text, std::string_view focus) {
  // Starting from the focus lets its own wording decide even when the quote adds nothing. The
  // minimum relies on the enum order, offer before conditional before plain. With the quote "If
  // you want the grant, we pay, send the form" and the focus "send the form", the first clause
  // lowers plain to conditional.
  OfferKind lowest = kind_of(focus);
  for (const auto& clause : split_clauses(text, focus)) {
    lowest = std::min(lowest, kind_of(clause));
  }
  return lowest;
}

std::set<std::string> action_words(std::string_view text) {
  std::set<std::string> words;
  for (auto& [run, chars] : alnum_runs(text)) {
    if (run.size() < 3) continue;
    // Checked before stemming, because the list holds full forms: "regarding" would become
    // "regard" and slip through.
    if (std::find(std::begin(kActionStopWords), std::end(kActionStopWords), run) !=
        std::end(kActionStopWords)) {
      continue;
    }
    words.insert(stem_word(std::move(run)));
  }
  return words;
}

bool actions_overlap(std::string_view x, std::string_view y) {
  const auto a = action_words(x);
  const auto b = action_words(y);
  // Two empty sets would compare equal below, so texts without content words are ruled out first.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::size_t both = overlap(a, b);
  const std::size_t either = a.size() + b.size() - both;
  // The share is taken of all distinct words in both texts: two sets of 4 with 3 in common have 5
  // distinct words, and 3/5 just reaches the limit.
  if (static_cast<double>(both) / static_cast<double>(either) >= 0.6) return true;
  const auto& smaller = a.size() <= b.size() ? a : b;
  // A short action contained in a long one falls below the ratio, as with 3 words inside 10, yet
  // still counts. With only 1 or 2 words, containment is not enough.
  if (both == smaller.size()) return smaller.size() >= 3;
  return false;
}

}  // namespace kelm::filing
