/*
 * Writes the gathered facts as prompt text and turns the model's reply into a checked narrative.
 * narrative_user_message wraps the output of narrative_facts_text, and parse_narrative_answer
 * takes both texts back as evidence: the wider one vouches for most dates, the narrower one for
 * amounts. It therefore needs the same texts the model was given, or supported statements would be
 * dropped. No state is kept between calls.
 */
#include "brief/narrative.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brief/brief_prompt.h"
#include "brief/text_checks.h"
#include "core/fence.h"
#include "core/text.h"

namespace kelm::brief {

// The member names asked for here are the ones parse_narrative_answer looks up, and the five
// section names must match kSectionKeys. A section named only here would be written by the model
// and then ignored.
const std::string_view kNarrativeSystemPrompt =
    "You keep a trusted chief of staff's evolving mental model of one founder and their business. "
    "You are given the previous narrative, what the founder has told Kelm about themselves, and "
    "dated summaries of their recent conversations.\n"
    "\n"
    "The previous narrative is your own earlier writing, not evidence. Keep who the founder is and "
    "how they work. Carry an ask, a debt, an amount or a deadline forward only if the corrections, "
    "facts or recent conversations still support it; otherwise leave it out. Something that "
    "happened weeks ago is background, not \"right now\", however recently you learned of it. A "
    "conversation marked test or sandbox is a rehearsal, not a real event.\n"
    "\n"
    "Write \"content\": 2 to 4 paragraphs in second person (\"You're working with...\"). Weave "
    "together who they are, what they care about, how they operate and what is happening right "
    "now. A living document, not a data dump. Where something is not known, say so briefly.\n"
    "\n"
    "Also write \"sections\", each a sentence or two, leaving out any you have nothing for: "
    "business, people, priorities, currentAsks, relationshipMap.\n"
    "\n"
    "Give \"confidence\" from 0 to 1: how much of this rests on what the founder said rather than "
    "on what you inferred.\n"
    "\n"
    "Answer with only a JSON object: {\"content\": string, \"sections\": object, \"confidence\": "
    "number}";

namespace {

// Used only in the prompt's wording. facts.recent is written out as given, so whoever fills it
// must apply the same window for the heading to be true.
constexpr int kRecentDays = 14;
// Both limits count bytes, not characters, and apply after the text checks; the second holds for
// one section, not for all together.
constexpr std::size_t kNarrativeBytes = 32768;
constexpr std::size_t kSectionBytes = 4096;
// Stands in when the reply gives no confidence, one that is not a number, or one that is not
// finite.
constexpr double kUnknownConfidence = 0.1;
constexpr std::array<std::string_view, 5> kSectionKeys = {"business", "people", "priorities",
                                                          "currentAsks", "relationshipMap"};

// Keeps a summary on its own list line; a line break inside it could otherwise start what looks
// like another entry.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

// The day is that of the local time zone, so it can differ from the text's first ten characters:
// 2026-03-02T23:30:00Z is 2026-03-03 at two hours ahead of UTC.
std::optional<std::string> local_date_of(std::string_view instant) {
  auto at = parse_rfc3339(instant);
  if (!at) return std::nullopt;
  return local_day(*at);
}

// Counts full 24-hour spans, not calendar days: 36 hours give "1 day ago", and a message from 23
// hours ago reads "today" even if it came the evening before.
std::string conversation_age(const index::Chain& chain, TimePoint now) {
  const auto last = last_message_instant(chain);
  if (!last) return "age unknown";
  // A message dated after `now` would give a negative age; it is raised to zero and reads "today".
  const auto age = std::max(now - *last, TimePoint::duration::zero());
  const auto days = std::chrono::duration_cast<std::chrono::hours>(age).count() / 24;
  if (days == 0) return "today";
  if (days == 1) return "1 day ago";
  return fmt::format("{} days ago", days);
}

// This text is also the evidence for amounts and for dates in currentAsks. Adding the previous
// narrative or the phases here would let old claims support themselves.
std::string narrative_facts_text(const NarrativeFacts& facts) {
  std::string out = "Today is " + facts.date_label + ".\n";
  if (!facts.corrections.empty()) {
    out += "\nCORRECTIONS THE FOUNDER MADE (their words; these override the previous narrative):\n";
    for (const auto& correction : facts.corrections)
      out += "- " + defuse_marks(trim(correction)) + "\n";
  }
  out += "\nWHAT THE FOUNDER HAS TOLD KELM (stated, not inferred):\n";
  // Memory and conversations keep their headings with a placeholder when empty, so the model is
  // told that nothing is known; the corrections block disappears altogether.
  if (facts.memory.empty()) out += "(nothing yet)\n";
  for (const auto& entry : facts.memory) {
    out += "- " + defuse_marks(entry.path) + ": " + defuse_marks(trim(entry.summary)) + "\n";
  }
  out += fmt::format(
      "\nRECENT CONVERSATIONS (newest message in the last {} days; summaries, dated):\n",
      kRecentDays);
  if (facts.recent.empty()) {
    out += fmt::format("(no summarised conversation has had a message in the last {} days)\n",
                       kRecentDays);
  }
  for (const auto& chain : facts.recent) {
    // The slots after the age touch each other because the two notes bring their own punctuation,
    // as in "1 day ago, summary coverage unknown; 1 of 4 messages are marked...".
    out += fmt::format(
        "- {} (latest {}, {}{}{}): {}\n",
        chain.title ? defuse_marks(*chain.title) : std::string("(no subject)"),
        chain.last_message_at ? chain.last_message_at->substr(0, 10) : std::string("unknown"),
        conversation_age(chain, facts.now), summary_coverage_note(chain),
        marked_note(chain, facts.marked),
        chain.summary ? one_line(defuse_marks(*chain.summary)) : std::string());
  }
  return out;
}

std::string narrative_user_message(const NarrativeFacts& facts) {
  std::string out = "Today is " + facts.date_label + ".\n";
  if (facts.previous_date) {
    out += "\nPREVIOUS NARRATIVE (your own writing from " + *facts.previous_date +
           "; background, not evidence):\n";
  } else {
    out += "\nPREVIOUS NARRATIVE (your own earlier writing; background, not evidence):\n";
  }
  // A previous narrative of blanks alone counts as none.
  const std::string previous = facts.previous ? trim(*facts.previous) : std::string();
  out += previous.empty() ? std::string("(none yet: this is the first)") : defuse_marks(previous);
  out += "\n";
  if (!facts.phases.empty()) {
    out +=
        "\nPHASES OF THEIR WORK (Kelm's grouping of their conversations, dated from the mail; "
        "background, not evidence):\n";
    // Phases arrive as finished list lines with their own dash, so only the line break is added.
    for (const auto& phase : facts.phases) out += defuse_marks(phase) + "\n";
  }
  out += narrative_facts_text(facts);
  out += "\nWrite the updated narrative as the JSON object your instructions describe.";
  return out;
}

// Unsupported dates and amounts are taken out of the text instead of failing the reply. With
// 2026-04-09 standing only in the previous narrative, "Board on 2026-04-09." survives in business
// but is dropped from currentAsks.
std::optional<cloud::NarrativeData> parse_narrative_answer(std::string_view reply,
                                                           std::string_view user_message,
                                                           std::string_view facts_text,
                                                           std::int64_t previous_version) {
  const auto value = extract_json_object(reply);
  if (!value) return std::nullopt;
  const bool object = value->is_object();
  // Returns a pointer into `value`, good only while that lives, or null if the member is absent,
  // so the callers below test presence and type in one condition.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!object) return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
  };
  const auto* content_value = member("content");
  std::string content = content_value && content_value->is_string()
                            ? plain_prose(content_value->get<std::string>())
                            : std::string();
  content = drop_unsupported_dates(content, user_message).text;
  // Amounts need the current facts: a sum known only from the previous narrative goes. If nothing
  // else was said, as in "Owe $9,000 to Bo.", the content is empty and the whole reply is refused,
  // sections included.
  content = cut_to_bytes(trim(drop_unsupported_amounts(content, facts_text).text), kNarrativeBytes);
  if (content.empty()) return std::nullopt;

  cloud::NarrativeData out;
  out.content = std::move(content);
  if (const auto* sections = member("sections"); sections && sections->is_object()) {
    // Walking the known keys, not the reply's, leaves out invented sections. One that is not a
    // string is skipped without harming the others.
    for (std::string_view key : kSectionKeys) {
      const auto found = sections->find(std::string(key));
      if (found == sections->end() || !found->is_string()) continue;
      const std::string_view dates = key == "currentAsks" ? facts_text : user_message;
      std::string text = plain_headline(found->get<std::string>());
      text = drop_unsupported_dates(text, dates).text;
      text = cut_to_bytes(trim(drop_unsupported_amounts(text, facts_text).text), kSectionBytes);
      if (!text.empty()) out.sections[std::string(key)] = std::move(text);
    }
  }
  out.confidence = kUnknownConfidence;
  if (const auto* confidence = member("confidence"); confidence && confidence->is_number()) {
    const double raw = confidence->get<double>();
    // Finiteness is tested first because std::clamp passes a NaN through. Otherwise 7 becomes 1
    // and -2 becomes 0.
    out.confidence = std::isfinite(raw) ? std::clamp(raw, 0.0, 1.0) : kUnknownConfidence;
  }
  out.version = previous_version + 1;
  return out;
}

}  // namespace kelm::brief
