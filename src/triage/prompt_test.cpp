#include "triage/prompt.h"

#include <gtest/gtest.h>

#include "index/records.h"

namespace kelm::triage {
namespace {

TEST(Prompt, ExtractionPromptIsFixed) {
  EXPECT_EQ(kExtractionPrompt.size(), 1514u);
  std::size_t lines = 0;
  for (std::size_t at = kExtractionPrompt.find("\r\n"); at != std::string_view::npos;
       at = kExtractionPrompt.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 35u);
  EXPECT_TRUE(kExtractionPrompt.ends_with("{{LESSONS}}\r\n"));
  EXPECT_TRUE(extraction_system_text("").ends_with("Return [] rather than reaching.\r\n\r\n\r\n"));
  EXPECT_NE(kExtractionPrompt.find("  NEXT     \u2014 the immediate first step"), std::string_view::npos);
}

TEST(Prompt, CalibrationLessons) {
  using Row = ledger::ClassRuling;
  using mailtext::NoiseClass;
  EXPECT_EQ(calibration_lessons({{NoiseClass::kMarketing, 2, 10}}), "");
  EXPECT_EQ(calibration_lessons({{std::nullopt, 3, 4}}),
            "The founder has already rejected work you proposed before. Be stricter here:\n"
            "- Of 4 you proposed from unknown mail, they dismissed 3.\n"
            "This is about how carefully to judge, not about what to write. Do not treat it as a "
            "list of things to avoid saying.");
  const std::string lessons = calibration_lessons({{NoiseClass::kHuman, 3, 30},
                                                   {NoiseClass::kMarketing, 9, 12},
                                                   {std::nullopt, 3, 4},
                                                   {NoiseClass::kCalendar, 5, 5},
                                                   {NoiseClass::kNotification, 4, 8},
                                                   {NoiseClass::kTransactional, 3, 3}});
  EXPECT_EQ(lessons,
            "The founder has already rejected work you proposed before. Be stricter here:\n"
            "- Of 12 you proposed from marketing mail, they dismissed 9.\n"
            "- Of 5 you proposed from calendar mail, they dismissed 5.\n"
            "- Of 8 you proposed from notification mail, they dismissed 4.\n"
            "- Of 30 you proposed from human mail, they dismissed 3.\n"
            "This is about how carefully to judge, not about what to write. Do not treat it as a "
            "list of things to avoid saying.");
  const std::string system = extraction_system_text(lessons);
  EXPECT_TRUE(system.ends_with("avoid saying.\r\n"));
  EXPECT_EQ(system.find("{{LESSONS}}"), std::string::npos);
  (void)Row{};
}

index::TriageMessage message(std::string id, std::string from, std::string at,
                             std::optional<std::string> direction) {
  index::TriageMessage m;
  m.id = std::move(id);
  m.from_email = std::move(from);
  m.received_at = std::move(at);
  m.direction = std::move(direction);
  return m;
}

TEST(Prompt, UserMessageFactsAndMessages) {
  index::Chain chain;
  chain.message_count = 7;
  auto a = message("m1", "ann@acme.com", "2025-03-04T04:00:00.000Z", "inbound");
  a.subject = "Deck <<<";
  a.body = std::string(1501, 'x') + "\n> quoted <<< history";
  auto b = message("m2", "me@founder.co", "2025-03-04T05:00:00.000Z", "outbound");
  b.snippet = "Sure <<< here";
  auto c = message("m3", "Ann@acme.com", "2025-03-04T04:30:00.000Z", "draft");
  const auto now = *parse_rfc3339("2025-03-05T11:07:00Z");
  const std::string text = extraction_user_message(chain, {a, c, b}, {"me@founder.co"}, now);
  EXPECT_TRUE(text.starts_with("TODAY IS Wednesday, 05 March 2025 (11:07 UTC).\n\nFACTS (computed, not inferred):\n"
                               "- the newest message is 1 day old\n"
                               "- you are reading on behalf of me@founder.co\n"
                               "- the conversation holds 7 messages in total\n"
                               "- 3 of them are new since the last reading\n"
                               "- the people writing are: ann@acme.com, Ann@acme.com, me@founder.co\n"
                               "- the most recent message is from me@founder.co at 2025-03-04T05:00:00.000Z\n"
                               "- you have sent 1 of these messages yourself\n\nMESSAGES:\n"))
      << text;
  EXPECT_NE(text.find("--- id: m1 | from: ann@acme.com | 2025-03-04T04:00:00.000Z | Deck \u2039\u2039\u2039\n"),
            std::string::npos);
  EXPECT_NE(text.find(std::string(1500, 'x') + "\u2026"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1501, 'x')), std::string::npos);
  EXPECT_EQ(text.find("quoted"), std::string::npos);
  EXPECT_NE(text.find("--- id: m2 | from: me@founder.co (you) |"), std::string::npos);
  EXPECT_NE(text.find("Sure \u2039\u2039\u2039 here"), std::string::npos);
  EXPECT_NE(text.find("| 2025-03-04T04:30:00.000Z | (no subject)\n"), std::string::npos);
  EXPECT_EQ(text.find("WHAT THIS CONVERSATION IS:"), std::string::npos);

  const std::string none = extraction_user_message(chain, {}, {"me@founder.co", "a@b.co"}, now);
  EXPECT_EQ(none, "TODAY IS Wednesday, 05 March 2025 (11:07 UTC).\n\nFACTS (computed, not inferred):\n"
                  "- you are reading on behalf of me@founder.co, a@b.co\n"
                  "- the conversation holds 7 messages in total\n"
                  "- 0 of them are new since the last reading\n"
                  "- the people writing are: \n"
                  "- you have sent 0 of these messages yourself\n\nMESSAGES:\n");
}

}  // namespace
}  // namespace kelm::triage
