/*
 * Pins the wording of the narrative prompt and the rules for reading the reply. The prompt tests
 * start from bare_facts and add only what they examine, comparing either the whole message or the
 * passages concerned. The reply test passes hand-written evidence texts straight to the parser, so
 * it does not depend on how the prompt is worded.
 */
#include "brief/narrative.h"

#include <gtest/gtest.h>

namespace kelm::brief {
namespace {

// The label is printed as it stands and `now` drives the ages; neither is derived from the other,
// so a change of day must touch both.
NarrativeFacts bare_facts() {
  NarrativeFacts facts;
  facts.date_label = "Tuesday 3 March 2026 (2026-03-03)";
  facts.now = *parse_rfc3339("2026-03-03T12:00:00Z");
  return facts;
}

// The summary contains a line break so that the flattening to one line shows. The fixed id means a
// mark stored under "a|1" applies to every chain made here.
index::Chain recent(std::string last) {
  index::Chain c;
  c.id = "a|1";
  c.title = "Seed round";
  c.summary = "Term sheet\nsigned";
  c.last_message_at = std::move(last);
  return c;
}

// Compares the full text, so a stray heading fails too: corrections and phases are absent, the
// other parts show their placeholders. The "Today is" line comes twice because the facts part
// opens with its own.
TEST(NarrativeUserMessage, LeavesOutEmptySectionsAndSaysWhatIsMissing) {
  const NarrativeFacts facts = bare_facts();
  EXPECT_EQ(narrative_user_message(facts),
            "Today is Tuesday 3 March 2026 (2026-03-03).\n"
            "\nPREVIOUS NARRATIVE (your own earlier writing; background, not evidence):\n"
            "(none yet: this is the first)\n"
            "Today is Tuesday 3 March 2026 (2026-03-03).\n"
            "\nWHAT THE FOUNDER HAS TOLD KELM (stated, not inferred):\n(nothing yet)\n"
            "\nRECENT CONVERSATIONS (newest message in the last 14 days; summaries, dated):\n"
            "(no summarised conversation has had a message in the last 14 days)\n"
            "\nWrite the updated narrative as the JSON object your instructions describe.");
}

TEST(NarrativeFactsText, WritesCorrectionsMemoryAndDatedConversations) {
  NarrativeFacts facts = bare_facts();
  facts.corrections = {"Pricing: we charge per seat "};
  memory::MemoryEntry entry;
  entry.path = "company/name";
  entry.summary = " Acme ";
  facts.memory = {entry};
  // Against noon on 3 March these are 36 hours old, 3 hours old, 21 hours ahead, and 11 days and 3
  // hours old, giving "1 day ago", "today", "today" and "11 days ago".
  facts.recent = {recent("2026-03-02T00:00:00Z"), recent("2026-03-03T09:00:00Z"),
                  recent("2026-03-04T09:00:00Z"), recent("2026-02-20T09:00:00Z")};
  // Looked up by chain id; the pair prints as "1 of 4 messages".
  facts.marked = {{"a|1", {1, 4}}};
  const std::string text = narrative_facts_text(facts);
  EXPECT_NE(text.find("\nCORRECTIONS THE FOUNDER MADE (their words; these override the previous "
                      "narrative):\n- Pricing: we charge per seat\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- company/name: Acme\n"), std::string::npos);
  EXPECT_NE(text.find("- Seed round (latest 2026-03-02, 1 day ago, summary coverage unknown; 1 of "
                      "4 messages are marked test or sandbox by their sender and are not "
                      "real-world events): Term sheet signed\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(latest 2026-03-03, today,"), std::string::npos);
  EXPECT_NE(text.find("(latest 2026-03-04, today,"), std::string::npos);
  EXPECT_NE(text.find("(latest 2026-02-20, 11 days ago,"), std::string::npos);
}

TEST(NarrativeUserMessage, DatesThePreviousNarrativeAndListsPhases) {
  NarrativeFacts facts = bare_facts();
  facts.previous = "  You run Acme.  ";
  facts.previous_date = "2026-03-02";
  facts.phases = {"- Fundraise (seed, 2026-01-01 to now; inferred)"};
  const std::string message = narrative_user_message(facts);
  // The match runs on into "Today is", which proves the order: previous narrative, then phases,
  // then facts. The blanks around the previous text are trimmed.
  EXPECT_NE(message.find("(your own writing from 2026-03-02; background, not evidence):\nYou run "
                         "Acme.\n\nPHASES OF THEIR WORK (Kelm's grouping of their conversations, "
                         "dated from the mail; background, not evidence):\n- Fundraise (seed, "
                         "2026-01-01 to now; inferred)\nToday is"),
            std::string::npos)
      << message;
}

TEST(ParseNarrativeAnswer, ChecksContentAndSectionsAgainstTheirEvidence) {
  const std::string facts = "Today is 2026-03-03.\n- invoice of 5,000\n";
  // The board date stands only in this wider text and not in `facts`, which is what separates
  // business from currentAsks in the last case.
  const std::string message = "PREVIOUS: the board meets 2026-04-09.\n" + facts;
  // When `narrative` is false the reply must be refused, and the sections and confidence of that
  // case are not compared.
  struct Case {
    std::string reply;
    bool narrative;
    std::map<std::string, std::string> sections;
    double confidence;
  };
  // Sections given as an array are ignored without losing the content. Confidence 7 and -2 are
  // pulled to 1 and 0, while the string "0.8" is not read as a number and gives 0.1.
  const Case cases[] = {
      {R"({"content": "You run Acme.", "sections": ["x"], "confidence": 7})", true, {}, 1.0},
      {R"({"content": "You run Acme.", "confidence": -2})", true, {}, 0.0},
      {R"({"content": "You run Acme.", "confidence": "0.8"})", true, {}, 0.1},
      {R"({"content": "", "sections": {"business": "Acme"}})", false, {}, 0},
      {R"({"content": "Owe $9,000 to Bo."})", false, {}, 0},
      {R"({"content": "You run Acme.", "sections": {"currentAsks": "Board on 2026-04-09.",
          "business": "Board on 2026-04-09.", "people": 3, "other": "x"}, "confidence": 0.5})",
       true,
       {{"business", "Board on 2026-04-09."}},
       0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto narrative = parse_narrative_answer(c.reply, message, facts, 4);
    ASSERT_EQ(narrative.has_value(), c.narrative);
    if (!narrative) continue;
    // Accepted cases share this content, so the table need not hold it; the version is the 4
    // passed in plus 1.
    EXPECT_EQ(narrative->content, "You run Acme.");
    EXPECT_EQ(narrative->sections, c.sections);
    EXPECT_DOUBLE_EQ(narrative->confidence, c.confidence);
    EXPECT_EQ(narrative->version, 5);
  }
}

}  // namespace
}  // namespace kelm::brief
