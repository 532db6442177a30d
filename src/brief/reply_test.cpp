/*
 * Checks how a model's answer is read into one of three outcomes, and how the user message is
 * built from an obligation and its thread. Answers go through parse_reply_answer and are flattened
 * to one string by describe, so a single comparison covers the outcome, the text and the count of
 * removed sentences. The prompt tests build a small thread by hand, compare its unfenced text
 * exactly, then look for fixed pieces in the full prompt.
 */
#include "brief/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::brief {
namespace {

// The subject is preset, so a test that needs a message without one resets it afterwards. A body
// of nullopt stands for a message with no text.
index::IndexedMessage message(std::string id, std::string from, std::optional<std::string> name,
                              std::optional<std::string> body,
                              std::string at = "2026-03-02T09:00:00.000Z") {
  index::IndexedMessage m;
  m.id = std::move(id);
  m.from_email = std::move(from);
  m.from_name = std::move(name);
  m.body = std::move(body);
  m.received_at = std::move(at);
  m.subject = "Contract";
  return m;
}

const std::vector<std::string> kOwners = {"me@founder.co"};

// std::get throws on the wrong alternative, so the draft is read last, once the other two are
// ruled out. A missing note prints as "-".
std::string describe(const ReplyAnswer& answer) {
  if (std::holds_alternative<ReplyUnusable>(answer)) return "unusable";
  if (const auto* no = std::get_if<ReplyNoReply>(&answer)) return "no reply: " + no->why;
  const auto& d = std::get<ReplyDraft>(answer);
  return "draft(" + std::to_string(d.removed) + "): " + d.body + " | " + d.note.value_or("-");
}

TEST(ReplyAnswer, OnlyTheSpanFromTheFirstBraceToTheLastIsRead) {
  const std::string eight = "one two three four five six seven eight";
  struct Case {
    std::string answer;
    std::string want;
  };
  // Two objects in a row are unusable because the span then covers both and is not one JSON
  // object. A no_reply with text wins over a body, but a blank one is ignored and the body is
  // used; a note that is not a string is dropped without spoiling the draft. Seven words fall one
  // short of a draft. Runs of blank lines shrink to one, and an address is taken out of the
  // greeting but kept in a later sentence.
  const Case cases[] = {
      {"Sure. {\"body\": \"" + eight + "\", \"note\": \" Check it. \"} Hope it helps.",
       "draft(0): " + eight + " | Check it."},
      {"```json\n{\"body\": \"" + eight + "\"}\n```", "draft(0): " + eight + " | -"},
      {"{\"body\": \"" + eight + "\"} {\"body\": \"" + eight + "\"}", "unusable"},
      {"{\"no_reply\": \"Paid online.\", \"body\": \"" + eight + "\"}", "no reply: Paid online."},
      {"{\"no_reply\": \"  \", \"body\": \"" + eight + "\", \"note\": 5}",
       "draft(0): " + eight + " | -"},
      {"{\"no_reply\": \"" + std::string(250, 'w') + "\"}", "no reply: " + std::string(200, 'w')},
      {"{\"body\": \"one two three four five six seven\"}", "unusable"},
      {"{\"body\": 5}", "unusable"},
      {"[1, 2]", "unusable"},
      {"no object here", "unusable"},
      {"{\"body\": \"\\n\\nHi,\\r\\n\\n\\n\\nThanks for this, I will look at it "
       "today.\\n\\nBest\\n\"}",
       "draft(0): Hi,\n\nThanks for this, I will look at it today.\n\nBest | -"},
      {"{\"body\": \"Hi ann@acme.com, thanks, I will send the contract over.\"}",
       "draft(0): Hi, thanks, I will send the contract over. | -"},
      {"{\"body\": \"Hello <ann@acme.com>, thanks, I will send the contract over.\"}",
       "draft(0): Hello, thanks, I will send the contract over. | -"},
      {"{\"body\": \"Hi Ann, thanks, I will send the contract to ann@acme.com.\"}",
       "draft(0): Hi Ann, thanks, I will send the contract to ann@acme.com. | -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // With empty evidence a date or amount would have no support, yet the case that says "today"
    // keeps its sentence: that word does not count as a date to be checked.
    EXPECT_EQ(describe(parse_reply_answer(c.answer, "")), c.want);
  }
}

TEST(ReplyAnswer, SentencesNamingAmountsOrDatesTheThreadLacksAreRemoved) {
  const std::string answer =
      "{\"body\": \"Hi Ann,\\nI will pay $9,000 on March 20.\\nThe contract is attached and signed "
      "for "
      "you today. I will pay $5,000 as agreed.\\n\\nBest\", \"note\": \"Check the figure.\"}";
  // The evidence has 5,000 without a currency sign, which is enough to keep "$5,000". The $9,000
  // sentence lacks support for both its amount and its date but counts as one removal, and its
  // line goes with it.
  const auto read = parse_reply_answer(answer, "We agreed on 5,000 for the work.");
  EXPECT_EQ(describe(read),
            "draft(1): Hi Ann,\nThe contract is attached and signed for you today. I will pay "
            "$5,000 as agreed.\n\nBest"
            " | Check the figure.");
}

TEST(ReplyPrompt, TheThreadIsFencedAndTheGreetingNeverAnAddress) {
  ledger::Obligation o;
  o.action_text = " Send the signed contract ";
  o.evidence_quote = " Could you send it? ";
  o.evidence_message_id = "m1";
  const auto ask =
      message("m1", "ann@acme.com", "\"Ann Lee\"", "Could you send it?\n\n> old quoted text");
  const auto mine =
      message("m2", "Me@Founder.co", "Founder", "Will do.", "2026-03-03T09:00:00.000Z");
  // The name here is the address itself, so the header shows the bare address without angle
  // brackets. With neither subject nor body, the entry still keeps its subject line and an empty
  // text line.
  auto empty =
      message("m3", "bob@acme.com", "bob@acme.com", std::nullopt, "2026-03-04T09:00:00.000Z");
  empty.subject.reset();
  const std::vector<index::IndexedMessage> thread = {ask, mine, empty};

  const std::string plain = thread_text(thread, kOwners, false);
  EXPECT_EQ(plain,
            "--- Ann Lee <ann@acme.com>, 2026-03-02T09:00:00.000Z\nSubject: Contract\nCould you "
            "send it?\n"
            "--- Founder <Me@Founder.co> (the founder), 2026-03-03T09:00:00.000Z\nSubject: "
            "Contract\nWill do.\n"
            "--- bob@acme.com, 2026-03-04T09:00:00.000Z\nSubject: (no subject)\n\n");

  const std::string prompt = reply_prompt(o, thread, kOwners, "");
  EXPECT_TRUE(prompt.starts_with(
      "WHAT IS OWED: Send the signed contract\nREPLYING TO: Ann Lee\n"
      "THE ASK, IN THEIR WORDS: \"Could you send it?\"\n\nTHREAD (oldest first):\n"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\nWrite the reply as the JSON object your instructions describe."));
  // due_raw is unset so far, and the deadline line is left out entirely rather than written empty.
  EXPECT_EQ(prompt.find("DEADLINE"), std::string::npos);
  EXPECT_NE(prompt.find("<<<OUTSIDE "), std::string::npos);
  EXPECT_NE(prompt.find("(the founder)"), std::string::npos);

  // The evidence message is gone from the thread: the newest message not the founder's is greeted,
  // and a name that is an address gives the no-name line.
  o.evidence_message_id = "gone";
  o.due_raw = "by Friday";
  const std::string other = reply_prompt(o, thread, kOwners, "\nSTYLE\n");
  EXPECT_NE(other.find("REPLYING TO: no name is known, so greet with no name (\"Hi,\")\n"),
            std::string::npos);
  // The style block goes in as given, between the deadline and the thread; the blank line before
  // STYLE comes from the block's own leading line break.
  EXPECT_NE(other.find("DEADLINE AS WRITTEN: by Friday\n\nSTYLE\n\nTHREAD"), std::string::npos)
      << other;
  EXPECT_EQ(kReplySystemPrompt.substr(0, 24), "You draft email replies ");
  EXPECT_TRUE(kReplySystemPrompt.ends_with("with one short sentence saying why."));
}

TEST(ReplyPrompt, DisplayNamesLoseQuotesAndAddresses) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> want;
  };
  // Spaces can sit outside the quotes, as in the first case, or inside them, as in the last, so
  // stripping one kind and then the other once is not enough for both.
  const Case cases[] = {
      {" 'Ann' ", "Ann"},           {"\"\"", std::nullopt},     {"ann@acme.com", std::nullopt},
      {std::nullopt, std::nullopt}, {"\" Dr. Bo \"", "Dr. Bo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(display_name(message("m", "a@b.co", c.name, std::nullopt)), c.want);
  }
}

}  // namespace
}  // namespace kelm::brief
