/*
 * Builds the title and due date of a new task from an ask, and finds the listed task that an ask
 * already has. A short name for the other party is worked out first, from a display name, an
 * address or an obligation's evidence. That name is then written into the action text, and what is
 * left of the subject may follow in brackets. title_key serves both jobs: it drops a subject that
 * repeats the title, and it matches asks to listed tasks, so a change to it or its stop words
 * moves both. Nothing is kept between calls.
 */
#include "filing/titles.h"

#include <algorithm>

#include <fmt/format.h>
#include <glib.h>

#include "core/regex.h"
#include "core/text.h"
#include "filing/classify.h"
#include "mailtext/noise.h"
#include "triage/clauses.h"
#include "triage/merging.h"

namespace kelm::filing {

namespace {

// Matches one prefix at a time, a mark such as "Fwd [2]:" or a bracketed tag, so stacked prefixes
// need repeated matching.
constinit const Pattern kReplyPrefix(
    R"((?i)^\s*(((re|fwd?|fw|aw|sv|wg|tr)\s*(\[\d+\])?\s*:)|\[[^\]]*\])\s*)");
constinit const Pattern kReplyToThis(
    R"((?i)\b(reply|respond|write back|get back)\s+to\s+(this|the|that|their|his|her|the\s+sender's)\s+(e-?mail|message|mail|thread|note)\b)");
constinit const Pattern kReplyToThem(
    R"((?i)\b(reply|respond|write back|get back)\s+to\s+(them|him|her|the\s+sender|sender)\b)");
constinit const Pattern kThisEmail(
    R"((?i)\b(this|that|the\s+above|the\s+below|the\s+following|the\s+attached)\s+(e-?mail|message|mail|thread|note)\b)");
// Group 1 is the verb. Group 3 is the word after it, unset when punctuation or the end of the text
// follows.
constinit const Pattern kReplyStart(R"((?i)^(reply|respond)\b(\s+(\w+))?)");

constexpr std::string_view kFillerSubjects[] = {
    "hi",           "hey",          "hello",       "update",      "thanks",
    "question",     "follow up",    "thank you",   "no subject",  "checking in",
    "(no subject)", "following up", "quick question"};

constexpr std::string_view kTitleStopWords[] = {
    "the",    "and",    "for",   "with",    "from",      "about", "your",   "you",   "their",
    "this",   "that",   "have",  "into",    "send",      "reply", "review", "follow", "check",
    "update", "confirm", "share", "call",   "email",     "please", "make",  "need",  "needs",
    "get",    "set",    "back",  "regarding", "let",     "know",  "provide", "any",  "all",
    "our",    "has",    "are",   "was",     "will",      "can",   "re",     "fwd",   "fw"};

constexpr std::string_view kNameStopWords[] = {
    "the",      "team",     "dr",       "mr",      "mrs",     "ms",           "prof",
    "sir",      "support",  "security", "billing", "info",    "customer",     "customers",
    "service",  "services", "care",     "notifications", "notification", "no-reply", "noreply",
    "admin",    "accounts", "account",  "hello",   "help",    "from",         "at"};

// Compares exactly, so callers lower-case the word first and the lists must stay in lower case.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// p must point at the start of a UTF-8 character, not at a byte inside one.
bool is_alnum_at(const char* p) { return g_unichar_isalnum(g_utf8_get_char(p)); }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The bytes of the first n characters.
std::size_t bytes_of_chars(std::string_view text, std::size_t n) {
  const char* start = text.data();
  const char* p = start;
  const char* end = start + text.size();
  for (std::size_t i = 0; i < n && p < end; ++i) p = g_utf8_next_char(p);
  // If the last character is cut short, g_utf8_next_char steps past the end; the min keeps the
  // result within the text.
  return static_cast<std::size_t>(std::min(p, end) - start);
}

// Drops trailing characters that are not letters or digits.
void drop_trailing_non_alnum(std::string& text) {
  while (!text.empty()) {
    const char* start = text.c_str();
    const char* last = g_utf8_find_prev_char(start, start + text.size());
    // Null means no earlier character start was found. Falling back to the start still lets the
    // loop finish.
    if (!last) last = start;
    if (is_alnum_at(last)) break;
    text.resize(static_cast<std::size_t>(last - start));
  }
}


// Maximal runs of letters and digits, in order.
std::vector<std::string> alnum_words(std::string_view text) {
  // Punctuation splits words here, so "follow-up" gives "follow" and "up"; space_words would keep
  // it whole.
  std::vector<std::string> words;
  std::string run;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    if (is_alnum_at(p)) {
      run.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    } else if (!run.empty()) {
      words.push_back(std::move(run));
      // A moved-from string has no promised content, so it is cleared before the next run begins.
      run.clear();
    }
  }
  if (!run.empty()) words.push_back(std::move(run));
  return words;
}

std::vector<std::string> space_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && g_ascii_isspace(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !g_ascii_isspace(text[end])) ++end;
    if (end > i) words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string strip_chars_end(std::string text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// Leading and trailing whitespace goes too, since a space is added only between two words.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && g_ascii_isspace(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !g_ascii_isspace(text[end])) ++end;
    if (end > i) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// A failed replacement leaves the text as it was, so a title is never lost to a regex error. A "$"
// in the replacement refers to a group, so literal names go through escaped first.
std::string replace_with(const Regex& regex, const std::string& text, std::string replacement) {
  auto replaced = regex.replace_all(text, replacement);
  return replaced ? *replaced : text;
}

// "$" in a name must not be read as a group.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

bool shares_word(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const auto& w) { return b.contains(w); });
}

// Returns the part of the subject worth showing beside the title, or none. The title passed in
// must be the finished one, because the subject is dropped when it repeats a word from it.
std::optional<std::string> processed_subject(const std::optional<std::string>& subject,
                                             const std::optional<std::string>& name,
                                             const std::string& title) {
  if (!subject) return std::nullopt;
  std::string s = collapse_spaces(*subject);
  while (true) {
    auto m = kReplyPrefix.regex().find(s);
    // An empty match would remove nothing and repeat forever, so it ends the loop. "Re: Fwd:
    // Budget" takes two rounds to become "Budget".
    if (!m || !*m || (*m)->span().begin != 0 || (*m)->span().end == 0) break;
    s = s.substr((*m)->span().end);
  }
  s = trim(s);
  s = trim(strip_chars_end(std::move(s), ",-:;"));
  // ASCII lower-casing keeps byte lengths, so name->size() is a valid cut in the original text.
  // The last test refuses a cut that would land inside a UTF-8 character.
  if (name && s.size() >= name->size() &&
      ascii_lower(std::string_view(s).substr(0, name->size())) == ascii_lower(*name) &&
      (s.size() == name->size() || (static_cast<unsigned char>(s[name->size()]) & 0xC0) != 0x80)) {
    // The separator after the name goes as well: "Orchid: budget plan" with the name "Orchid"
    // leaves "budget plan".
    s = s.substr(name->size());
    while (!s.empty() && !is_alnum_at(s.c_str())) s = s.substr(g_utf8_next_char(s.c_str()) - s.c_str());
  }
  s = truncate_chars(s, 40);
  // Closing marks are removed for this comparison only, so "Thanks!" counts as filler while other
  // subjects keep their punctuation.
  const std::string filler = strip_chars_end(to_lower(s), "!.?");
  if (listed(kFillerSubjects, filler)) return std::nullopt;
  // One common key word is enough to drop the subject: "Invoice 42" adds nothing to "Pay the
  // invoice".
  if (shares_word(title_key(s), title_key(title))) return std::nullopt;
  if (s.empty()) return std::nullopt;
  return s;
}

std::string upper_first(std::string text) {
  if (text.empty()) return text;
  const std::size_t first = static_cast<std::size_t>(g_utf8_next_char(text.c_str()) - text.c_str());
  // Upper-casing can change the byte length or give more than one character, so the result is
  // joined to the rest rather than written in place. GLib allocates it, hence the g_free.
  gchar* up = g_utf8_strup(text.c_str(), static_cast<gssize>(first));
  std::string out = std::string(up) + text.substr(first);
  g_free(up);
  return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // One character is held back for the "…". The test for zero stops the unsigned max - 1 from
  // wrapping round.
  std::string kept(text.substr(0, bytes_of_chars(text, max == 0 ? 0 : max - 1)));
  const auto space = kept.rfind(' ');
  // With max 12, "Pay the invoice today" is first cut to "Pay the inv". Its last space, at byte 7,
  // is past the middle, so the result is "Pay the…". An earlier space would throw away too much
  // text, so the word is cut instead.
  if (space != std::string::npos && space >= kept.size() / 2) kept.resize(space);
  drop_trailing_non_alnum(kept);
  return kept + "…";
}

std::set<std::string> title_key(std::string_view text) {
  std::set<std::string> key;
  // Lower-casing comes first because the stop words are matched exactly. "Send invoice 2024 to
  // Orchid" gives "invoice" and "orchid": the others are a stop word, a number and a word that is
  // too short.
  for (auto& word : alnum_words(to_lower(text))) {
    if (char_count(word) < 3) continue;
    if (std::all_of(word.begin(), word.end(), [](char c) { return g_ascii_isdigit(c); })) continue;
    if (listed(kTitleStopWords, word)) continue;
    key.insert(std::move(word));
  }
  return key;
}

std::optional<std::string> name_word(std::string_view word) {
  std::string w(word);
  // Both ends are cleaned before the length and stop-word tests, so "(Orchid)" passes as "Orchid".
  // Marks inside the word stay, which is why "no-reply" has its own entry in the list.
  drop_trailing_non_alnum(w);
  while (!w.empty() && !is_alnum_at(w.c_str())) w = w.substr(g_utf8_next_char(w.c_str()) - w.c_str());
  if (char_count(w) < 2) return std::nullopt;
  bool letter = false;
  const char* end = w.c_str() + w.size();
  for (const char* p = w.c_str(); p < end; p = g_utf8_next_char(p)) {
    letter = letter || g_unichar_isalpha(g_utf8_get_char(p));
  }
  // A word of digits alone, such as a ticket or phone number, is no name.
  if (!letter) return std::nullopt;
  if (listed(kNameStopWords, to_lower(w))) return std::nullopt;
  return upper_first(std::move(w));
}

// A piece counts as an address merely by holding an "@"; brackets and separators around it are
// left out.
std::optional<std::string> first_address_token(std::string_view text) {
  std::size_t i = 0;
  auto splits = [](char c) { return g_ascii_isspace(c) || std::string_view("(),;<>").find(c) != std::string_view::npos; };
  while (i < text.size()) {
    while (i < text.size() && splits(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !splits(text[end])) ++end;
    auto piece = text.substr(i, end - i);
    if (piece.find('@') != std::string_view::npos) return std::string(piece);
    i = end;
  }
  return std::nullopt;
}

std::string filing_title_from_message(std::string_view action,
                                      const std::optional<std::string>& name_given,
                                      const std::optional<std::string>& subject) {
  std::string title = trim(strip_chars_end(trim(action), ":;,."));
  title = upper_first(std::move(title));
  std::optional<std::string> name;
  // A blank name is treated as no name, so it cannot leave an empty tag or "to " with nothing
  // after it.
  if (name_given && !trim(*name_given).empty()) name = trim(*name_given);
  bool mentions = true;
  if (name) {
    // The order matters. "Reply to this email" must become "Reply to Orchid" here; if kThisEmail
    // ran first it would become "Reply to Orchid's email".
    title = replace_with(kReplyToThis.regex(), title, "$1 to " + escaped(*name));
    title = replace_with(kReplyToThem.regex(), title, "$1 to " + escaped(*name));
    title = replace_with(kThisEmail.regex(), title, escaped(*name) + "'s email");
    if (auto m = kReplyStart.regex().find(title); m && *m && (*m)->span().begin == 0) {
      auto word = (*m)->group(3);
      // A verb already followed by "to" is left alone. Otherwise the name goes in after the verb,
      // so "Reply with the figures" becomes "Reply to Orchid with the figures". The name is joined
      // directly here, so it needs no escaping.
      if (!word || to_lower(word->of(title)) != "to") {
        const auto verb = *(*m)->group(1);
        title = std::string(verb.of(title)) + " to " + *name + title.substr(verb.end);
      }
    }
    const std::string lower_name = to_lower(*name);
    // Whole words are compared, so the name "Ann" is not found inside "annual".
    const auto words = alnum_words(to_lower(title));
    mentions = std::find(words.begin(), words.end(), lower_name) != words.end();
  }
  // This runs after the rewriting, so a subject that only repeats the name now in the title is
  // dropped as well.
  const auto kept = processed_subject(subject, name, title);
  std::optional<std::string> tag;
  // The name joins the tag only when the title lacks it, giving "Orchid: Budget", "Budget" or
  // "Orchid".
  if (kept && name && !mentions) {
    tag = fmt::format("{}: {}", *name, *kept);
  } else if (kept) {
    tag = *kept;
  } else if (name && !mentions) {
    tag = *name;
  }
  if (!tag) return truncate_chars(title, 80);
  const std::size_t title_len = char_count(title);
  const std::size_t tag_len = char_count(*tag);
  // The 3 stands for the space and the two brackets, which is also why 77 is used below.
  if (title_len + tag_len + 3 <= 80) return fmt::format("{} ({})", title, *tag);
  const std::size_t room = title_len > 77 ? 0 : 77 - title_len;
  // A title of 60 characters leaves 17 for the tag, making 80 in all. Under 12 characters a
  // shortened tag says too little, so it is not tried.
  if (room >= 12) return fmt::format("{} ({})", title, truncate_chars(*tag, room));
  // When space is short the name outranks the subject, and the title gives way to it. A title of
  // 70 characters with the name "Orchid" may keep 71, so it stays whole and the result has 79.
  if (name && !mentions) {
    const std::size_t name_len = char_count(*name);
    return fmt::format("{} ({})", truncate_chars(title, name_len > 77 ? 0 : 77 - name_len), *name);
  }
  return truncate_chars(title, 80);
}

// Tries the display name first, then the address. For a person's address the part before the "@"
// is used; for a role or machine sender the domain is.
std::optional<std::string> sender_short_name(const std::optional<std::string>& display_name,
                                             std::string_view address) {
  if (display_name) {
    std::string name = trim(*display_name);
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.erase(0, 1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.pop_back();
    name = trim(name);
    // A display name that is itself an address is skipped, and the address argument is used
    // instead.
    if (!name.empty() && name.find('@') == std::string::npos) {
      // The cuts run in turn, each on what the last one left, so "Jane via Orchid" keeps only
      // "Jane".
      for (std::string_view cut : {" via ", " | ", " (", " - ", " – ", " from "}) {
        if (auto at = name.find(cut); at != std::string::npos) name.resize(at);
      }
      if (auto comma = name.find(','); comma != std::string::npos) {
        const std::string before = name.substr(0, comma);
        const std::string after = trim(name.substr(comma + 1));
        // A single word before the comma is read as a surname, so "Doe, Jane" gives "Jane".
        // "Orchid Tools, Inc" has a space before the comma and stays as it is.
        if (before.find(' ') == std::string::npos && !after.empty()) name = after;
      }
      // The first usable word wins, so titles and common words are passed over: "The Orchid Team"
      // gives "Orchid".
      for (const auto& word : space_words(name)) {
        if (auto found = name_word(word)) return found;
      }
    }
  }
  std::string a = trim(address);
  while (!a.empty() && (a.front() == '<' || a.front() == '>')) a.erase(0, 1);
  while (!a.empty() && (a.back() == '<' || a.back() == '>')) a.pop_back();
  a = ascii_lower(a);
  const auto at = a.find('@');
  if (at == std::string::npos) return std::nullopt;
  if (!is_role_address(a) && !mailtext::is_machine_sender(a)) {
    std::string piece;
    // The added "+" closes the last piece, which would otherwise never be tested. With "j.doe" the
    // piece "j" is too short, so "Doe" is returned.
    for (char c : a.substr(0, at) + "+") {
      if (c == '+' || c == '-' || c == '.' || c == '_' || g_ascii_isdigit(c)) {
        if (auto found = name_word(piece)) return found;
        piece.clear();
      } else {
        piece += c;
      }
    }
    // A person's address that yields no name gives none; the domain would name their mail host or
    // employer instead.
    return std::nullopt;
  }
  std::vector<std::string> labels;
  std::string domain = a.substr(at + 1);
  std::size_t start = 0;
  while (true) {
    auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string label;
  if (labels.size() == 1) {
    label = labels[0];
  } else {
    // The label before the last one normally names the organisation. With the labels news, orchid,
    // co and uk it is "co", which is generic, so the one before it, "orchid", is taken.
    label = labels[labels.size() - 2];
    static constexpr std::string_view kGeneric[] = {"com", "org", "net", "gov", "edu", "co", "ac"};
    if (labels.size() >= 3 && listed(kGeneric, label)) label = labels[labels.size() - 3];
  }
  return name_word(label);
}

// Tries three sources in order: the sender of evidence that was not outgoing, the address in
// owed_by when the ball is with them, and the evidence's recipients. Once a source is chosen its
// answer is final, even when no name comes out of it.
std::optional<std::string> obligation_counterparty(
    ledger::BallInCourt ball_in_court, std::string_view owed_by,
    const std::optional<ledger::EvidenceSender>& evidence, const std::vector<std::string>& owners) {
  auto is_owner = [&](std::string_view address) {
    // Only the address is normalised here, so owners must already hold trimmed, lower-case
    // addresses.
    const std::string normal = to_lower(trim(address));
    return std::find(owners.begin(), owners.end(), normal) != owners.end();
  };
  if (evidence && evidence->direction != ledger::Direction::kOut &&
      !is_owner(evidence->from_email)) {
    return sender_short_name(evidence->from_name, evidence->from_email);
  }
  if (ball_in_court == ledger::BallInCourt::kThem) {
    if (auto address = first_address_token(owed_by); address && !is_owner(*address)) {
      return sender_short_name(std::nullopt, *address);
    }
  }
  if (evidence && evidence->to_emails) {
    std::string_view list = *evidence->to_emails;
    while (!list.empty()) {
      auto end = list.find('\n');
      // On the last line end is npos, and substr then takes all that remains.
      std::string line = trim(list.substr(0, end));
      if (!line.empty()) {
        auto address = first_address_token(line);
        // The first line that is not blank decides the result; later recipients are not tried.
        if (!address) return std::nullopt;
        std::optional<std::string> display;
        if (auto lt = line.find('<'); lt != std::string::npos) {
          std::string before = trim(line.substr(0, lt));
          if (!before.empty() && before.find('@') == std::string::npos) display = before;
        }
        return sender_short_name(display, *address);
      }
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> due_date_of(const std::optional<std::string>& due_at) {
  // Ten bytes hold the year, month and day of an RFC 3339 instant; a shorter value gives no due
  // date.
  if (!due_at || due_at->size() < 10) return std::nullopt;
  if (due_at->size() > 10 && (static_cast<unsigned char>((*due_at)[10]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  return due_at->substr(0, 10);
}

cloud::NewTask filing_task_title(const FilingCandidate& c, std::string id) {
  cloud::NewTask task;
  task.id = std::move(id);
  task.title = filing_title_from_message(c.action_text, sender_short_name(c.from_name, c.from_email),
                                         c.subject);
  task.due_date = due_date_of(c.due_at);
  return task;
}

// Unlike filing_task_title, this takes the other party's name from the caller, in the form
// obligation_counterparty returns.
cloud::NewTask person_filing_task(const ledger::Obligation& o,
                                  const std::optional<std::string>& counterparty, std::string id) {
  cloud::NewTask task;
  task.id = std::move(id);
  task.title = filing_title_from_message(o.action_text, counterparty, o.evidence_subject);
  task.due_date = due_date_of(o.due_at);
  return task;
}

std::optional<ListedTask> find_listed_task(const FilingCandidate& c,
                                           const std::vector<ListedTask>& tasks) {
  auto evidence = parse_rfc3339(c.received_at);
  auto key = title_key(c.action_text);
  // Words from the subject count too, so a task named after the subject can match an ask worded
  // differently.
  if (c.subject) key.merge(title_key(*c.subject));
  std::vector<const ListedTask*> kept;
  for (const auto& task : tasks) {
    // Overlapping action text is enough by itself, whatever the task's source or age.
    if (triage::actions_overlap(task.title, c.action_text)) {
      kept.push_back(&task);
      continue;
    }
    // Tasks marked "manual" match by overlap alone. A task with no source does not equal "manual"
    // and goes on to the word test.
    if (task.source == "manual") continue;
    auto created = parse_rfc3339(task.created_at);
    if (!evidence || !created) continue;
    const auto after = *created - *evidence;
    // The task must have been created between one day before the message arrived and three days
    // after it. One created two days later is compared further; one created four days later is
    // not.
    if (after < -std::chrono::seconds(86'400) || after > std::chrono::seconds(259'200)) continue;
    const auto words = title_key(task.title);
    std::size_t shared = 0;
    for (const auto& w : words) shared += key.contains(w) ? 1 : 0;
    // Two shared words are required, as one is too common: "Pay Orchid invoice" matches a subject
    // "Orchid invoice" through "orchid" and "invoice".
    if (shared >= 2) kept.push_back(&task);
  }
  if (kept.empty()) return std::nullopt;
  auto closed = [](const ListedTask* t) { return t->status == "dismissed" || t->status == "done"; };
  // Closed tasks stay in the running, so an ask already done or dismissed is still found when no
  // open task matches. Creation times are compared as text, and equal ones keep their order in the
  // list.
  std::stable_sort(kept.begin(), kept.end(), [&](const ListedTask* a, const ListedTask* b) {
    if (closed(a) != closed(b)) return !closed(a);
    return a->created_at > b->created_at;
  });
  // kept points into the caller's vector, so the task is returned as a copy that does not depend
  // on it.
  return *kept.front();
}

}  // namespace kelm::filing
