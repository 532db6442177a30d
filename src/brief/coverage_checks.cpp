/*
 * Removes from a brief the sentences that call a source empty when that source was not read
 * completely. empty_claim_kinds tests the headline as a whole, cuts the content at blank lines,
 * sends each piece through the caller's splitter and drop_uncovered_claims, and joins what is
 * left. uncovered_claim decides each sentence by pairing the reading states with the patterns that
 * rest on them. One counter in the result collects the removals from headline and content alike.
 * If no text survives, unread_sources_line supplies the content.
 */
#include "brief/coverage_checks.h"

#include "core/regex.h"
#include "core/text.h"

namespace kelm::brief {

namespace {

// Matches anywhere in a sentence and in either case: "A free day ahead" is caught by "free day",
// while "Board day" is not.
constinit const Pattern kCalendarClaim(
    R"re((?i)\b(no (meetings?|calls?|events?)\b|nothing (is )?(scheduled|booked|on (your|the) calendar)|(calendar|schedule|diary) (is |looks )?(clear|empty|open|free)|clear (calendar|schedule|day)|(free|open|empty) (day|calendar|afternoon|morning|evening)|(day|afternoon|morning|evening) (is |looks )?(free|clear|open|empty)))re");
constinit const Pattern kWaitingClaim(
    R"re((?i)\b(nothing (is )?(waiting|pending|owed|outstanding|open|needs you|urgent|pressing)|no(thing| one|body) (is )?waiting|no (open |pending |outstanding )?(asks|requests|replies|obligations|follow-?ups)\b|all caught up|quiet morning|nothing (needs|requires) (your )?(attention|a reply|a response)))re");
constinit const Pattern kTasksClaim(
    R"re((?i)\b(no (open |overdue |pending )?tasks\b|nothing (is )?due|no tasks? (are |is )?due))re");
constinit const Pattern kMailClaim(
    R"re((?i)\b(no new (mail|email|messages)|(inbox|mail|mailbox) (is |was )?(quiet|empty|clear)|quiet (inbox|night|overnight)|nothing new (in|from) (your )?(inbox|mail)|nothing (came in|arrived) overnight))re");

// Partial, stale, unavailable and unchecked readings all count as unread; only a complete one can
// support a claim of emptiness.
bool unread(const cloud::SourceCoverage& source) {
  return source.reading != cloud::ReadingState::kComplete;
}

// Only the patterns whose sources were not fully read are tried.
bool uncovered_claim(std::string_view sentence, const cloud::BriefCoverage& c) {
  if (unread(c.calendar) && kCalendarClaim.matches(sentence)) return true;
  // A claim that nothing is waiting rests on both mail and what is owed, so one unread source of
  // the two is enough to drop it.
  if ((unread(c.mail) || unread(c.owed)) && kWaitingClaim.matches(sentence)) return true;
  if (unread(c.tasks)) {
    if (kTasksClaim.matches(sentence)) return true;
    if (unread(c.mail) && kMailClaim.matches(sentence)) return true;
    return false;
  }
  return unread(c.mail) && kMailClaim.matches(sentence);
}

}  // namespace

std::vector<std::string> drop_uncovered_claims(const std::vector<std::string>& sentences,
                                               const cloud::BriefCoverage& coverage,
                                               std::uint64_t& removed) {
  std::vector<std::string> kept;
  for (const auto& s : sentences) {
    if (uncovered_claim(s, coverage)) {
      // Adds to the caller's count and never resets it, so one counter can run across several
      // paragraphs.
      ++removed;
    } else {
      kept.push_back(s);
    }
  }
  return kept;
}

std::string unread_sources_line(const cloud::BriefCoverage& c, std::string_view when) {
  std::vector<std::string> names;
  if (unread(c.owed)) names.emplace_back("what is owed");
  if (unread(c.mail)) names.emplace_back("your mail");
  if (unread(c.calendar)) names.emplace_back("your calendar");
  if (unread(c.tasks)) names.emplace_back("your tasks");
  const std::string at(when);
  if (names.empty()) return "Nothing to report " + at + ".";
  if (names.size() == 1) {
    return "Kelm could not fully read " + names[0] + " " + at +
           ", so it is not saying the day is clear.";
  }
  std::string first;
  // Joins all names but the last with commas; the last follows "or", as in "what is owed, your
  // mail or your tasks".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) first += (i ? ", " : "") + names[i];
  return "Kelm could not fully read " + first + " or " + names.back() + " " + at +
         ", so it is not saying the day is clear.";
}

std::string_view day_part(int hour) {
  if (hour < 12) return "this morning";
  if (hour < 18) return "this afternoon";
  return "this evening";
}

CheckedBrief empty_claim_kinds(const std::optional<std::string>& headline, std::string_view content,
                               const cloud::BriefCoverage& coverage, const SplitSentences& split,
                               std::string_view when) {
  CheckedBrief out;
  if (headline && uncovered_claim(*headline, coverage)) {
    out.removed = 1;
  } else {
    out.headline = headline;
  }
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  // The test is <= so that empty content still makes one pass. The last piece sets start to size +
  // 2, which ends the loop before substr could throw.
  while (start <= content.size()) {
    std::size_t end = content.find("\n\n", start);
    if (end == std::string_view::npos) end = content.size();
    const auto kept = drop_uncovered_claims(split(content.substr(start, end - start)), coverage,
                                            out.removed);
    // A paragraph that lost all its sentences is skipped, so no doubled blank line remains.
    if (!kept.empty()) {
      std::string paragraph;
      for (std::size_t i = 0; i < kept.size(); ++i) paragraph += (i ? " " : "") + kept[i];
      paragraphs.push_back(std::move(paragraph));
    }
    start = end + 2;
  }
  for (std::size_t i = 0; i < paragraphs.size(); ++i) out.content += (i ? "\n\n" : "") + paragraphs[i];
  // Content that was empty from the start ends here too, even with every source complete.
  if (trim(out.content).empty()) out.content = unread_sources_line(coverage, when);
  return out;
}

}  // namespace kelm::brief
