/*
 * Turns subjects and addresses into the texts that name a conversation chain. normalise_subject
 * cleans a subject, topic_words filters the result down to words that can name a topic, and
 * chain_key_of_word joins the chosen word to a party. For a thread's party, party_offer picks an
 * address from a message, address_party reduces it, and numbered_thread_parties keeps the best by
 * party_offer_beats. topic_words relies on normalise_subject having run first: its word lists are
 * lower-case and it splits on the blank character alone.
 */
#include "index/chain_keys.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_set>

#include "core/text.h"

namespace kelm::index {
namespace {

// Compared with whole lower-cased words. "pm" and "may" are not listed, so they can name a topic;
// "10pm" is still dropped, by the suffix rule in skipped_word.
constexpr std::array<std::string_view, 57> kTimeWords = {
    "mon",      "tue",     "tues",    "wed",      "thu",       "thur",     "thurs",   "fri",
    "sat",      "sun",     "monday",  "tuesday",  "wednesday", "thursday", "friday",  "saturday",
    "sunday",   "jan",     "feb",     "mar",      "apr",       "jun",      "jul",     "aug",
    "sep",      "sept",    "oct",     "nov",      "dec",       "january",  "february", "march",
    "april",    "june",    "july",    "august",   "september", "october",  "november", "december",
    "am",       "utc",     "gmt",     "pst",      "pdt",       "est",      "edt",     "cst",
    "cdt",      "bst",     "cet",     "cest",     "ist",       "pkt",      "pht",     "sgt",
    "aest"};

// Reply markers appear here without a colon because normalise_subject strips them from the front
// alone: "Budget re: plan" becomes "budget re plan", and this list then drops the "re".
constexpr std::array<std::string_view, 108> kStopWords = {
    "re",       "fw",       "fwd",      "aw",       "tr",       "rv",       "ref",
    "reply",    "forward",  "forwarded", "email",   "mail",     "message",  "inbox",
    "sent",     "notification", "notifications", "noreply", "automated", "confirm",
    "confirmation", "please", "thanks",  "thank",    "hi",       "hello",    "hey",
    "regards",  "info",     "team",     "support",  "help",     "account",  "new",
    "your",     "you",      "our",      "we",       "us",       "my",       "me",
    "it",       "is",       "are",      "was",      "were",     "be",       "been",
    "the",      "a",        "an",       "and",      "or",       "but",      "if",
    "of",       "to",       "in",       "on",       "at",       "by",       "for",
    "with",     "from",     "about",    "as",       "into",     "over",     "this",
    "that",     "these",    "those",    "there",    "here",     "not",      "no",
    "yes",      "can",      "will",     "would",    "should",   "could",    "have",
    "has",      "had",      "do",       "does",     "did",      "get",      "got",
    "up",       "out",      "off",      "all",      "any",      "some",     "more",
    "most",     "than",     "then",     "now",      "just",     "one",      "two",
    "week",     "day",      "today",    "tomorrow"};

// The colon is part of the match, so "ref: x" or "trip" loses nothing. No entry is the beginning
// of another, so their order does not matter.
constexpr std::array<std::string_view, 8> kReplyPrefixes = {"re:", "fw:", "fwd:", "aw:",
                                                            "tr:", "rv:", "re :", "fwd :"};

constexpr std::array<std::string_view, 6> kNumberSuffixes = {"am", "pm", "st", "nd", "rd", "th"};

// Consulted when the last label of a domain has two characters, to tell "acme.co.uk" (three labels
// kept) from "mail.acme.io" (two kept).
constexpr std::array<std::string_view, 10> kSecondLevelLabels = {"com", "net", "org", "edu", "gov",
                                                                 "co",  "ac",  "or",  "ne",  "go"};

// The large free consumer mail services, each on its main top-level label: an address there is a
// person, not an organisation.
constexpr std::array<std::string_view, 18> kConsumerMailDomains = {
    "gmail.com",   "googlemail.com", "outlook.com", "hotmail.com",    "live.com", "msn.com",
    "icloud.com",  "me.com",         "mac.com",     "yahoo.com",      "ymail.com", "aol.com",
    "proton.me",   "protonmail.com", "gmx.com",     "gmx.net",        "zoho.com", "yandex.com"};

// Compares exactly and with case, so callers lower-case the word first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both lists in one set: every word of every subject is looked up.
bool time_or_stop_word(std::string_view word) {
  // Built on the first call and then shared; concurrent first calls wait for that one
  // initialisation. The views point at string literals, which last as long as the program.
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> all(kTimeWords.begin(), kTimeWords.end());
    all.insert(kStopWords.begin(), kStopWords.end());
    return all;
  }();
  return words.contains(word);
}

// Sizes here are bytes, not characters: a lone "é" takes two bytes in UTF-8 and passes the length
// test, while "x" fails it.
bool skipped_word(std::string_view word) {
  if (word.size() < 2) return true;
  if (time_or_stop_word(word)) return true;
  const auto digits = static_cast<std::size_t>(std::count_if(word.begin(), word.end(), is_ascii_digit));
  // The number rules need at least one digit. Without this condition the hexadecimal rule below
  // would also drop plain words such as "facade" or "deadbeef".
  if (digits > 0) {
    // Four digits condemn a word even among letters ("12345a"), and a word of digits alone goes at
    // any length; "q3" passes on.
    if (digits >= 4 || digits == word.size()) return true;
    // Two characters with one digit leave no room for a two-letter suffix.
    if (word.size() != 2) {
      std::size_t lead = 0;
      while (lead < word.size() && is_ascii_digit(word[lead])) ++lead;
      // The whole rest after the leading digits must match: "21st" leaves "st" and is dropped,
      // while "a10am" has no leading digit, is compared whole and stays.
      if (one_of(kNumberSuffixes, word.substr(lead))) return true;
    }
    // Drops hash-like words such as "abc12f"; "2fa" is too short for this rule and stays.
    if (word.size() >= 6 && std::all_of(word.begin(), word.end(), is_hex_digit)) return true;
  }
  return false;
}

// The words are views into `text`, which must outlive them. Runs of blanks and blanks at either
// end give no empty words.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// Strips the front first and splits into words second. The order matters, since the second phase
// turns brackets and colons into blanks and the tags and prefixes could no longer be recognised.
std::string normalise_subject(std::string_view subject) {
  const std::string lowered = to_lower(trim(subject));
  // A view into the lowered text: dropping a tag or a prefix moves its start and copies nothing.
  std::string_view text = lowered;
  // A pass removes at most one tag and then one prefix, and the loop ends when a pass removes
  // nothing. "re: [acme] fwd: q3" loses "re:" in the first pass, "[acme]" and "fwd:" in the
  // second, and stops after the third.
  while (true) {
    const std::size_t before = text.size();
    if (!text.empty() && text.front() == '[') {
      const std::size_t close = text.find(']');
      // Trimming brings the next tag or prefix to the very front, where the tests look for it. An
      // unclosed "[" stays and later counts as a separator.
      if (close != std::string_view::npos) text = trim_start_valid(text.substr(close + 1));
    }
    for (auto prefix : kReplyPrefixes) {
      if (text.starts_with(prefix)) {
        text = trim_start_valid(text.substr(prefix.size()));
        break;
      }
    }
    if (text.size() == before) break;
  }
  // Every character that is not a letter or digit separates words.
  std::string out;
  out.reserve(text.size());
  // A separator is remembered, not written, until another letter or digit follows. Runs of
  // separators thus shrink to one blank, and those at the start or end leave nothing.
  bool pending_blank = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Subjects are mostly ASCII, whose letters and digits need no decoding.
    const auto byte = static_cast<unsigned char>(*p);
    const bool ascii = byte < 0x80;
    // GLib takes the step from the lead byte alone, so the loop relies on `text` being valid
    // UTF-8.
    const char* next = ascii ? p + 1 : g_utf8_next_char(p);
    const bool alnum = ascii ? (is_ascii_digit(*p) || (byte >= 'a' && byte <= 'z') ||
                                (byte >= 'A' && byte <= 'Z'))
                             : g_unichar_isalnum(g_utf8_get_char(p));
    if (alnum) {
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      out.append(p, static_cast<std::size_t>(next - p));
    } else {
      pending_blank = true;
    }
    p = next;
  }
  return out;
}

// Searching the words kept so far preserves their order and suits the few words of a subject. The
// result holds copies, so the argument may be a temporary.
std::vector<std::string> topic_words(std::string_view normalised) {
  std::vector<std::string> words;
  for (std::string_view word : split_blanks(normalised)) {
    if (skipped_word(word)) continue;
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    words.emplace_back(word);
  }
  return words;
}

// An empty answer means no limit to chosen_word_place, not a limit of zero. For 201 messages, 250
// / 50 gives 5; the limit of 60 is reached at 2951.
std::optional<std::uint64_t> frequency_cap(std::uint64_t total) {
  if (total < 200) return std::nullopt;
  // ceil(total * 0.02) in integers: total / 50 rounded up.
  return std::min<std::uint64_t>(60, (total + 49) / 50);
}

std::string address_party(std::string_view address) {
  std::string text = trim(address);
  const std::size_t open = text.rfind('<');
  const std::size_t close = text.rfind('>');
  // The order check keeps the length below from wrapping around; text with a lone or reversed
  // bracket is used whole.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    text = text.substr(open + 1, close - open - 1);
  }
  text = to_lower(trim(text));
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  const std::string domain = text.substr(at + 1);
  // The match is on the full domain, so "gmail.co.uk" goes on to be reduced like an
  // organisation's.
  if (one_of(kConsumerMailDomains, domain)) return text;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // For the last label `dot` is npos and the huge length is cut at the end of the text. Even an
    // empty domain gives one label.
    labels.push_back(std::string_view(domain).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::size_t keep = 2;
  if (labels.size() >= 2 && labels.back().size() == 2 &&
      one_of(kSecondLevelLabels, labels[labels.size() - 2])) {
    keep = 3;
  }
  // "co.uk" asks for three labels and has two, "localhost" has one; without this limit the start
  // index below would wrap around.
  keep = std::min(keep, labels.size());
  std::string party;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!party.empty()) party.push_back('.');
    party += labels[i];
  }
  return party;
}

PartyOffer party_offer(bool outbound, std::string_view from_email,
                       std::optional<std::string_view> to_emails) {
  if (!outbound) return PartyOffer{0, from_email};
  if (to_emails) {
    std::string_view list = *to_emails;
    while (true) {
      const std::size_t end = list.find('\n');
      const std::string_view line = list.substr(0, end);
      if (line.find('@') != std::string_view::npos) return PartyOffer{1, line};
      // Tested after the line is examined, so a last line without a newline still counts.
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  return PartyOffer{2, from_email};
}

// The comparison is strict, so an equal offer does not replace the one held. Text order matches
// time order as long as the instants share one fixed format.
bool party_offer_beats(int rank, std::string_view received_at, std::string_view party,
                       int best_rank, std::string_view best_received_at,
                       std::string_view best_party) {
  return std::tie(rank, received_at, party) < std::tie(best_rank, best_received_at, best_party);
}

// One pass keeps the best candidate of each thread as views into `messages` and `party_of`, and
// copies the text out at the end. `thread_of` needs an entry for each message; a thread without
// messages gets an empty party.
std::vector<std::string> numbered_thread_parties(const std::vector<ChainMessage>& messages,
                                                 const std::vector<std::uint32_t>& thread_of,
                                                 std::size_t threads) {
  struct Candidate {
    int tag = 0;
    std::string_view received_at;
    std::string_view party;
    // Marks a filled slot. An unfilled one has rank 0 and empty texts, which no offer could beat.
    bool seen = false;
  };
  // A mailbox has far fewer correspondents than messages: each address text is reduced once. The
  // reduction trims first, so an untrimmed recipient line gives what its trimmed text would.
  std::unordered_map<std::string_view, std::string> party_of;
  const auto party = [&party_of](std::string_view address) -> std::string_view {
    auto [slot, fresh] = party_of.try_emplace(address);
    if (fresh) slot->second = address_party(address);
    // The view stays valid while more addresses are added, because unordered_map does not move its
    // elements when it grows.
    return slot->second;
  };
  std::vector<Candidate> best(threads);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    std::optional<std::string_view> to;
    if (message.to_emails) to = *message.to_emails;
    const PartyOffer offer = party_offer(message.outbound, message.from_email, to);
    const Candidate candidate{offer.rank, message.received_at, party(offer.address), true};
    Candidate& slot = best[thread_of[i]];
    if (!slot.seen || party_offer_beats(candidate.tag, candidate.received_at, candidate.party,
                                        slot.tag, slot.received_at, slot.party)) {
      slot = candidate;
    }
  }
  std::vector<std::string> parties;
  parties.reserve(threads);
  for (const auto& candidate : best) parties.emplace_back(candidate.party);
  return parties;
}

std::string chain_key_of_word(bool has_subject, const std::string* chosen,
                              std::string_view thread_id, std::string_view party) {
  if (!has_subject || !chosen) return "thread:" + std::string(thread_id);
  std::string key = "topic:" + *chosen;
  if (!party.empty()) {
    key += "@";
    key += party;
  }
  return key;
}

std::string chain_title(std::string_view key, const std::optional<std::string>& newest_subject) {
  if (newest_subject) {
    std::string trimmed = trim(*newest_subject);
    if (!trimmed.empty()) return trimmed;
  }
  if (key.starts_with("topic:")) {
    const std::string_view rest = key.substr(6);
    // The first "@" ends the word, since topic words hold letters and digits alone; without a
    // party the whole rest is taken.
    return std::string(rest.substr(0, rest.find('@')));
  }
  return "(no subject)";
}

}  // namespace kelm::index
