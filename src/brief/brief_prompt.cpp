/*
 * Turns gathered facts into the text a model reads, and turns the model's reply back into a
 * checked briefing. On the way out, chains_moved_since_yesterday and calendar_lines prepare inputs
 * for BriefFacts, brief_facts_text writes the sections, and brief_user_message puts the narrative
 * in front of them. On the way back, parse_brief_answer finds the JSON object, cleans its two
 * fields and drops sentences whose dates or amounts the facts text does not support. The functions
 * share no mutable state, so the caller has to pass the matching facts text back in.
 */
#include "brief/brief_prompt.h"

#include <array>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brief/text_checks.h"
#include "core/fence.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace kelm::brief {

// Several phrases here are tied to code below. The keys "headline" and "content" are the ones
// parse_brief_answer looks up, the section names match the headings written by brief_facts_text
// and brief_user_message, and the rule on unread sections relies on the wording of kUnread and
// coverage_note. Change one side and the other has to follow.
const std::string_view kBriefSystemPrompt =
    "You are Kelm, a chief of staff. Write a short, confident morning briefing the founder can "
    "scan in ten seconds and know what matters today.\n"
    "\n"
    "Rules:\n"
    "- Second person. No greeting, no sign-off.\n"
    "- Two fields: a headline of at most 10 words naming the single most important thread, and "
    "content of 2 to 4 short sentences, at most 80 words, prose only.\n"
    "- Name specific people and topics. \"Maya accepted the 5:30 call; Tom is waiting on the "
    "tracking script\" beats \"you have meetings and open asks\".\n"
    "- Lead with what needs the founder's response today. Then what is on the calendar. Last, one "
    "line on open tasks if relevant.\n"
    "- If nothing is pressing, say so plainly: \"Quiet morning, nothing waiting on you.\"\n"
    "- A section that says it could not be read, or was only partly read, is unknown, not empty: "
    "never call it clear, quiet or empty.\n"
    "- Use the NARRATIVE only to judge what matters. Do not quote it. It is background Kelm wrote "
    "earlier, not evidence: never state an ask, a debt, an amount or a deadline from it that WHAT "
    "IS OWED or the CONVERSATIONS do not show.\n"
    "\n"
    "Emphasis: wrap the 2 to 5 phrases the eye must land on in double asterisks, like **Maya** or "
    "**by end of day**. Names, asks, deadlines, numbers; 1 to 4 words each. No other markdown at "
    "all: no headings, bullets, italics or links.\n"
    "\n"
    "Answer with only a JSON object: {\"headline\": string, \"content\": string}";

namespace {

constexpr std::size_t kMostMoved = 15;
constexpr auto kMovedWindow = std::chrono::hours(36);
// This cap and the next count bytes, not characters, so accented or non-Latin text reaches them
// with fewer letters.
constexpr std::size_t kHeadlineBytes = 300;
constexpr std::size_t kBriefBytes = 32768;
// Matches the upper end of "2 to 5 phrases" in the system prompt; limit_emphasis enforces it when
// the model goes over.
constexpr std::size_t kMostBold = 5;

// Sunday comes first because date::weekday::c_encoding numbers the days from Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

constexpr std::string_view kUnread = "(could not be read this morning)\n";

// Gives the note without its brackets, which add_note supplies. The switch has no default, so a
// compiler that checks enum switches can point out a newly added state; the final return covers a
// value outside the listed ones.
std::string coverage_note(const cloud::SourceCoverage& source) {
  const std::string reason = source.reason.value_or("not everything was read");
  switch (source.reading) {
    case cloud::ReadingState::kComplete:
      return "";
    case cloud::ReadingState::kPartial:
      return "only partly read: " + reason + "; there may be more";
    case cloud::ReadingState::kStale:
      return reason + "; there may be newer mail";
    case cloud::ReadingState::kUnavailable:
    case cloud::ReadingState::kNotChecked:
      return "not read this morning: " + reason;
  }
  return "";
}

void add_note(std::string& out, const cloud::SourceCoverage& source) {
  if (source.reading == cloud::ReadingState::kComplete) return;
  out += "(" + coverage_note(source) + ")\n";
}

// The search resumes after the inserted text. That matters when the replacement contains the
// pattern, as in turning a newline into a newline plus two spaces: starting again at the same
// place would match the same newline forever. The pattern must not be empty, since an empty one
// matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string today_label(WallTime wall) {
  // as_utc carries the local clock reading in the form of a UTC time, so flooring it to days gives
  // the local date with no further zone conversion. A reading of 23:30 on 3 March stays on 3
  // March.
  const auto day = date::floor<date::days>(wall.as_utc);
  const date::year_month_day ymd(day);
  const date::weekday weekday(day);
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned mday = static_cast<unsigned>(ymd.day());
  return fmt::format("{} {} {} {} ({:04}-{:02}-{:02})", kWeekdays[weekday.c_encoding()], mday,
                     kMonths[month - 1], year, year, month, mday);
}

std::vector<index::Chain> chains_moved_since_yesterday(const std::vector<index::Chain>& candidates,
                                                       WallTime now,
                                                       const ChainSimulationCounts& marked) {
  // The stored message times are instants, so the wall reading is converted back to one before
  // ages are taken.
  const TimePoint reference = local_to_instant(now);
  std::vector<index::Chain> out;
  for (const index::Chain& chain : candidates) {
    // The limit applies to chains that passed every test, and the scan stops there. Which ones are
    // kept therefore depends on the order of the candidates: nothing here sorts them by time.
    if (out.size() == kMostMoved) break;
    if (!chain.summary) continue;
    const auto last = last_message_instant(chain);
    if (!last) continue;
    // A message dated ahead of now would give a negative age; clamping makes it zero, so the chain
    // counts as just moved. An age of exactly 36 hours still passes the comparison below.
    const auto age = std::max(reference - *last, TimePoint::duration::zero());
    if (age > kMovedWindow || !not_all_simulated(marked, chain)) continue;
    out.push_back(chain);
  }
  return out;
}

std::vector<cloud::BriefEvent> calendar_lines(const std::vector<cloud::CalendarEvent>& events) {
  std::vector<cloud::BriefEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(cloud::brief_event(event));
  return out;
}

std::string summary_coverage_note(const index::Chain& chain) {
  // Three outcomes: a known cut-off with nothing pending needs no note, a known cut-off with
  // pending messages is spelled out, and a summary without a cut-off is called unknown. The first
  // ten characters of a timestamp are its date, so 2026-03-02T10:00:00.000Z is shown as
  // 2026-03-02.
  if (chain.summary_through_at) {
    if (chain.pending_messages <= 0) return "";
    return fmt::format(", summary covers through {}, {} newer message{} not in it",
                       chain.summary_through_at->substr(0, 10), chain.pending_messages,
                       chain.pending_messages == 1 ? "" : "s");
  }
  return chain.summary ? ", summary coverage unknown" : "";
}

std::string marked_note(const index::Chain& chain, const ChainSimulationCounts& marked) {
  if (marked.empty()) return "";
  const auto found = marked.find(chain.id);
  // The pair holds the marked count first and the total second, so {1, 3} reads "1 of 3 messages".
  // A chain missing from the map gets no note.
  if (found == marked.end() || found->second.first <= 0) return "";
  return fmt::format(
      "; {} of {} messages are marked test or sandbox by their sender and are not real-world "
      "events",
      found->second.first, found->second.second);
}

// Writes the sections in a fixed order, each keeping "not read" apart from "read and empty",
// because the system prompt forbids calling an unread source quiet. An optional without a value
// gives kUnread, while an empty list gives its own line. The narrative is left out, so a date or
// amount found there alone gains no support when this text serves as evidence.
std::string brief_facts_text(const BriefFacts& facts) {
  std::string out = "Today is " + facts.date_label + ".\n";
  out += "\nWHAT IS OWED (computed from the founder's mail):\n";
  if (!facts.owed_asks) {
    out += kUnread;
  } else if (facts.owed_asks->empty()) {
    out += "(nothing open)\n";
  } else {
    for (const auto& ask : *facts.owed_asks) {
      out += fmt::format("- {} (owed by {}, ball with {}{})\n", defuse_marks(trim(ask.action_text)),
                         defuse_marks(ask.owed_by), ledger::to_string(ask.ball_in_court),
                         ask.due_raw ? ", due " + defuse_marks(*ask.due_raw) : "");
    }
  }
  // Read from the ledger but with conversations still to be read: the list may not be all of it,
  // and the model is told so as it is for the other sources.
  if (facts.owed_asks && facts.coverage.owed.reading == cloud::ReadingState::kPartial) {
    add_note(out, facts.coverage.owed);
  }
  out += "\nCONVERSATIONS THAT MOVED SINCE YESTERDAY:\n";
  // The moved list is not optional, so it cannot say by itself that mail went unread. The note is
  // written before the list is looked at, and may stand directly above "(none)".
  add_note(out, facts.coverage.mail);
  if (facts.moved.empty()) {
    out += "(none)\n";
  } else {
    for (const auto& chain : facts.moved) {
      // Continuation lines are indented under their list item; without that, a summary line
      // starting with a dash would look like another conversation.
      const std::string summary = chain.summary
                                      ? replace_all(defuse_marks(*chain.summary), "\n", "\n  ")
                                      : std::string("(not summarised yet)");
      out += fmt::format("- {} ({} messages, latest {}{}{}):\n  {}\n",
                         chain.title ? defuse_marks(*chain.title) : std::string("(no subject)"),
                         chain.message_count, chain.last_message_at.value_or("unknown"),
                         summary_coverage_note(chain), marked_note(chain, facts.marked), summary);
    }
  }
  out += "\nTODAY'S CALENDAR:\n";
  if (!facts.events) {
    out += kUnread;
  } else {
    if (facts.events->empty()) out += "(nothing scheduled)\n";
    for (const auto& event : *facts.events) {
      std::vector<std::string> people;
      for (const auto& person : event.people) people.push_back(defuse_marks(person));
      out += fmt::format("- {} {}{}\n", event.when, defuse_marks(event.title),
                         people.empty() ? "" : " with " + join(people, ", "));
    }
    // Reached when a list exists, so a partial or stale reading is still flagged under the
    // entries. With no list, kUnread stands alone and the coverage reason is not printed.
    add_note(out, facts.coverage.calendar);
  }
  out += "\nOPEN TASKS DUE SOON:\n";
  if (!facts.open_tasks) {
    out += kUnread;
  } else {
    if (facts.open_tasks->empty()) out += "(none)\n";
    for (const auto& task : *facts.open_tasks) {
      out += fmt::format("- {}{}\n", defuse_marks(task.title),
                         task.due ? " (due " + defuse_marks(*task.due) + ")" : "");
    }
    add_note(out, facts.coverage.tasks);
  }
  return out;
}

std::string brief_user_message(const BriefFacts& facts) {
  std::string out = "Today is " + facts.date_label + ".\n";
  out += "\nNARRATIVE (background for judgement, not evidence; do not quote):\n";
  // Trimming first makes a narrative of nothing but blanks count as not written.
  const std::string narrative = facts.narrative ? trim(*facts.narrative) : std::string();
  out += narrative.empty() ? std::string("(none written yet)") : defuse_marks(narrative);
  out += "\n";
  out += brief_facts_text(facts);
  out += "\nWrite this morning's briefing as the JSON object your instructions describe.";
  return out;
}

std::optional<nlohmann::json> extract_json_object(std::string_view text) {
  // Taking the outermost braces skips code fences and chatter around the object. Braces in the
  // surrounding prose widen the span, and the parse then fails instead of a guess being made.
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  auto value = read_json_text<nlohmann::json>(text.substr(first, last - first + 1));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string limit_emphasis(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find("**", start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  // The text after the last mark is a piece too, so n marks give n + 1 pieces, and those at odd
  // positions lie between marks. An even number of pieces means an odd number of marks, which
  // leaves the last piece opened but not closed. "a **b** c ** d" splits into four: "b" stays bold
  // and " d" is written plain.
  pieces.push_back(text.substr(start));
  const bool unpaired = pieces.size() % 2 == 0;
  std::string out;
  std::size_t bold = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool may_be_bold = i % 2 == 1 && !(unpaired && i + 1 == pieces.size());
    if (may_be_bold && bold < kMostBold) {
      out += "**";
      out += pieces[i];
      out += "**";
      ++bold;
    } else {
      out += pieces[i];
    }
  }
  return out;
}

std::optional<BriefAnswer> parse_brief_answer(std::string_view reply, std::string_view facts_text) {
  const auto value = extract_json_object(reply);
  if (!value) return std::nullopt;
  // A missing key and a value that is not a string both come back as none, so one bad field does
  // not spoil the other.
  const auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!value->is_object()) return std::nullopt;
    const auto found = value->find(key);
    if (found == value->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  std::optional<std::string> headline;
  if (auto raw = text_member("headline")) {
    std::string plain = cut_to_bytes(plain_headline(*raw), kHeadlineBytes);
    if (!plain.empty()) headline = std::move(plain);
  }
  BriefAnswer answer;
  std::string content = plain_prose(text_member("content").value_or(""));
  CheckedText dated = drop_unsupported_dates(content, facts_text);
  // Works on what the date check left, so a sentence failing both checks is removed and counted
  // once.
  CheckedText priced = drop_unsupported_amounts(dated.text, facts_text);
  answer.sentences_dropped = dated.removed + priced.removed;
  // Emphasis is limited after the removals, so bold phrases in dropped sentences do not use up the
  // allowance of five.
  content = cut_to_bytes(limit_emphasis(priced.text), kBriefBytes);
  if (headline && drop_unsupported_amounts(*headline, facts_text).removed > 0) headline.reset();
  if (trim(content).empty()) {
    // With no content left, a surviving headline moves into content and the headline stays unset,
    // which keeps content from being blank and the same words from appearing twice.
    if (!headline) return std::nullopt;
    answer.content = std::move(*headline);
    return answer;
  }
  answer.content = std::move(content);
  answer.headline = std::move(headline);
  return answer;
}

}  // namespace kelm::brief
