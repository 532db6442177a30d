/*
 * Works out who owes an ask, from the free-text owed_by, the addresses on the messages and the
 * wording of the quote. Text is cut into pieces, those that look like addresses are compared in
 * lower case with the conversation's parties, and word_list_match says which side the text is on,
 * which the checks for strangers, machines and missing debtors build on. correct_owed_by then
 * picks a better debtor, with asks_in_words as its last resort. Nothing here keeps state between
 * calls.
 */
#include "triage/parties.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "core/regex.h"
#include "core/text.h"
#include "index/records.h"
#include "ledger/whose_move.h"
#include "mailtext/noise.h"
#include "triage/clauses.h"

namespace kelm::triage {

namespace {

constinit const Pattern kFounderWord(
    R"re((?i)\b(you|yourself|the user|user|me|myself|the founder|founder|the owner|owner)\b)re");
constinit const Pattern kPleaseWord(R"re((?i)^\W*(please|kindly|pls)\s+(\w+))re");
constinit const Pattern kAsk(
    R"re((?i)\b(kindly|please|pls|request(ing|ed)? you|requested to|can you|could you|would you|will you|are you able|your (action|guidance|approval|confirmation|input|review|feedback|attention) (is |are )?(required|requested|needed|awaited)|for your (action|approval|review|attention)|awaiting your|look(ing)? forward to your|revert|confirm (whether|if|that|the)|let me know|advise|share (the|your)|provide (the|your|us))\b)re");

// Shared by countless people, so a match on one of these domains says nothing about the founder's
// company.
constexpr std::array<std::string_view, 10> kConsumerMailDomains = {
    "gmail.com",   "googlemail.com", "outlook.com", "hotmail.com", "live.com",
    "icloud.com",  "me.com",         "yahoo.com",   "proton.me",   "protonmail.com"};

// The at sign, full stop and hyphen do not cut, so an address in angle brackets comes out whole,
// apart from the name before it.
bool is_cut(char32_t c) {
  switch (c) {
    case '<': case '>': case '(': case ')': case ',': case ';': case '\'': case '[': case ']':
    case '"':
      return true;
    default:
      return is_unicode_space(c);
  }
}

bool kept(gunichar c) { return (c < 0x80 ? g_ascii_isalnum(static_cast<char>(c)) : (g_unichar_isalpha(c) || g_unichar_isdigit(c))) || c == '@' || c == '+'; }

std::string trim_piece(const std::string& piece) {
  const char* begin = piece.data();
  const char* end = piece.data() + piece.size();
  while (begin < end && !kept(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_prev_char(end);
    if (kept(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::vector<std::string> pieces(std::string_view raw) {
  // Made valid first because the GLib stepping functions rely on well-formed UTF-8.
  const std::string text = make_valid_utf8(raw);
  std::vector<std::string> out;
  std::string current;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    const char* next = g_utf8_next_char(p);
    if (is_cut(g_utf8_get_char(p))) {
      if (!current.empty()) out.push_back(trim_piece(current));
      current.clear();
    } else {
      current.append(p, next);
    }
    p = next;
  }
  if (!current.empty()) out.push_back(trim_piece(current));
  return out;
}

bool is_address_token(std::string_view piece) {
  const auto at = piece.find('@');
  return at != std::string_view::npos && at != 0 &&
         piece.find('.', at + 1) != std::string_view::npos;
}

std::string lower_trim(std::string_view text) { return to_lower(trim(text)); }

}  // namespace

constinit const Pattern kOwnWorkPattern(
    R"re((?i)\b(we are|we're|we have|we've|we will|we'll|i am|i'm|i have|i've|i will|i'll|our team is|our team has|the team is|the team has|attached (are|is|please|herewith)|please find (attached|the attached)|pfa|as (requested|committed|discussed)|here (is|are) the|sharing the|have shared)\b)re");

// 0 is the founder, 1 someone else, 2 undetermined; the callers below test these numbers.
int word_list_match(std::string_view text, const std::vector<std::string>& owners) {
  switch (ledger::owed_by_side(text, owners)) {
    case ledger::OwedBySide::kMe: return 0;
    case ledger::OwedBySide::kThem: return 1;
    case ledger::OwedBySide::kUndetermined: return 2;
  }
  return 2;
}

// Only the text is trimmed and lowered, so owners must already be in that form.
bool is_owner(const std::vector<std::string>& owners, std::string_view text) {
  const std::string a = lower_trim(text);
  if (a.empty() || owners.empty()) return false;
  return std::find(owners.begin(), owners.end(), a) != owners.end();
}

std::vector<std::string> address_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (auto& piece : pieces(text)) {
    if (is_address_token(piece)) tokens.push_back(ascii_lower(piece));
  }
  return tokens;
}

// True when the text points to someone else by address and none of its addresses is among the
// parties, which must be in lower case. A bare name gives false, since there is no address to
// check.
bool has_unknown_word(std::string_view text, const std::set<std::string>& parties,
                      const std::vector<std::string>& owners) {
  if (word_list_match(text, owners) != 1) return false;
  const auto tokens = address_tokens(text);
  if (tokens.empty()) return false;
  return std::none_of(tokens.begin(), tokens.end(),
                      [&](const std::string& t) { return parties.count(t) > 0; });
}

// Changes nothing: it tells whether text on the other side holds the address of a machine sender.
bool strip_token_punctuation(std::string_view text, const std::vector<std::string>& owners) {
  if (word_list_match(text, owners) != 1) return false;
  for (auto& piece : pieces(text)) {
    if (is_address_token(piece) && mailtext::is_machine_sender(piece)) return true;
  }
  return false;
}

bool lacks_debtor(std::string_view owed_by, const std::vector<std::string>& owners) {
  if (word_list_match(owed_by, owners) != 2) return false;
  if (kFounderWord.matches(owed_by)) return false;
  const std::string l = ascii_lower(owed_by);
  for (const auto& owner : owners) {
    const auto at = owner.rfind('@');
    if (at == std::string::npos) continue;
    const std::string domain = ascii_lower(owner.substr(at + 1));
    if (std::find(kConsumerMailDomains.begin(), kConsumerMailDomains.end(), domain) !=
        kConsumerMailDomains.end()) {
      continue;
    }
    if (l.find(domain) != std::string::npos) return false;
  }
  return true;
}

bool same_text_ci(std::string_view owed_by, std::string_view sender) {
  const std::string a = lower_trim(owed_by);
  const std::string b = lower_trim(sender);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string local = b.substr(0, b.find('@'));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i == local.size() || local[i] == '.' || local[i] == '_' || local[i] == '-' ||
        local[i] == ' ' || local[i] == '\t') {
      const std::string piece = local.substr(start, i - start);
      if (piece.size() >= 3 && a.find(piece) != std::string::npos) return true;
      start = i + 1;
    }
  }
  return false;
}

// Lowered like the result of address_tokens, so has_unknown_word can look addresses up directly.
// The owners are included even when they are on no message.
std::set<std::string> conversation_parties(const std::vector<index::TriageMessage>& messages,
                                           const std::vector<std::string>& owners) {
  std::set<std::string> parties;
  for (const auto& owner : owners) parties.insert(ascii_lower(trim(owner)));
  for (const auto& m : messages) {
    parties.insert(ascii_lower(trim(m.from_email)));
    for (const auto& to : m.to) parties.insert(ascii_lower(trim(to)));
    for (const auto& cc : m.cc) parties.insert(ascii_lower(trim(cc)));
  }
  return parties;
}

// No recipients at all means unknown, even before the owners are looked at, and To wins over Cc
// when the founder is on both.
ledger::Addressed addressing_of(const std::vector<std::string>& to,
                                const std::vector<std::string>& cc,
                                const std::vector<std::string>& owners) {
  if (to.empty() && cc.empty()) return ledger::Addressed::kUnknown;
  if (owners.empty()) return ledger::Addressed::kNo;
  for (const auto& a : to) {
    if (is_owner(owners, a)) return ledger::Addressed::kDirectly;
  }
  for (const auto& a : cc) {
    if (is_owner(owners, a)) return ledger::Addressed::kCopied;
  }
  return ledger::Addressed::kNo;
}

// After please these words point at something rather than ask for work, as in "please find
// attached".
bool is_real_ask_verb(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kNotAsks = {"be",     "see",    "find",
                                                               "note",   "accept", "ignore",
                                                               "disregard"};
  const std::string w = ascii_lower(word);
  return std::find(kNotAsks.begin(), kNotAsks.end(), w) == kNotAsks.end();
}

// Returns the new owed_by, or nothing to leave it as it is. A promise belongs to its sender, and a
// request from someone else can move to the founder. With other wording only a debtor who matches
// the sender is moved, and only if the quote asks in words.
std::optional<std::string> correct_owed_by(const Candidate& c, const index::TriageMessage& evidence,
                                           const std::vector<std::string>& owners) {
  const std::string& quote = c.evidence_quote;
  const std::string& action = c.action_text;
  const bool promise = promise_kind(quote, action);
  const bool from_founder = is_owner(owners, evidence.from_email);
  const auto first_owner = [&]() -> std::optional<std::string> {
    if (owners.empty()) return std::nullopt;
    return owners.front();
  };
  if (promise) {
    if (from_founder) {
      if (word_list_match(c.owed_by, owners) != 0 && !owners.empty()) return owners.front();
      return std::nullopt;
    }
    const std::string s = trim(evidence.from_email);
    // Keeps the debtor when it already matches the sender, or when the sender is a machine.
    if (!s.empty() && !same_text_ci(c.owed_by, s) && !mailtext::is_machine_sender(s)) return s;
    return std::nullopt;
  }
  if (from_founder) return std::nullopt;
  if (ask_or_offer(quote, action)) {
    bool m = false;
    // Without recipients the set would hold just the sender, and nearly any other address would
    // look unknown.
    if (!evidence.to.empty() || !evidence.cc.empty()) {
      std::set<std::string> own;
      own.insert(ascii_lower(trim(evidence.from_email)));
      for (const auto& a : evidence.to) own.insert(ascii_lower(trim(a)));
      for (const auto& a : evidence.cc) own.insert(ascii_lower(trim(a)));
      m = has_unknown_word(c.owed_by, own, owners);
    }
    // Whoever asks is not the one who owes, and an address that is not on this message was not the
    // one asked.
    if (m || same_text_ci(c.owed_by, evidence.from_email)) return first_owner();
    return std::nullopt;
  }
  if (!same_text_ci(c.owed_by, evidence.from_email)) return std::nullopt;
  if (!asks_in_words(quote)) return std::nullopt;
  return first_owner();
}

bool asks_in_words(std::string_view quote) {
  if (!kAsk.matches(quote)) return false;
  bool please = false;
  if (auto opening = kPleaseWord.find(quote)) {
    auto verb = opening->group(2);
    please = verb && is_real_ask_verb(verb->of(quote));
  }
  // An opening please with a real verb wins over talk of own work. "Please review, we have
  // attached the draft" asks; "Please find attached the deck" does not, as find is no ask and the
  // attachment phrase matches.
  return please || !kOwnWorkPattern.matches(quote);
}

}  // namespace kelm::triage
