/*
 * Runs split_cli_prompt over a table of conversations and compares both resulting texts whole, so
 * order, separators and labels are all pinned.
 */
#include "harness/cli_prompt.h"

#include <gtest/gtest.h>

namespace kelm::harness {
namespace {

TEST(SplitCliPrompt, JoinsSystemTextsAndLabelsEveryOtherTurn) {
  struct Case {
    std::vector<ChatMessage> messages;
    std::string system;
    std::string transcript;
  };
  // An empty message still yields its label, and a blank line inside a message is kept as it is,
  // looking just like the gap between turns. Role names are case-sensitive, so "System" counts as
  // a founder's turn.
  const Case cases[] = {
      {{{"system", "A"}, {"user", "hi"}, {"assistant", "hello"}, {"system", "B"}},
       "A\n\nB",
       "Founder: hi\n\nKelm: hello"},
      {{{"user", ""}}, "", "Founder: "},
      {{{"user", "one\n\ntwo"}, {"Assistant", "x"}, {"tool", "y"}},
       "",
       "Founder: one\n\ntwo\n\nFounder: x\n\nFounder: y"},
      {{{"System", "not system"}}, "", "Founder: not system"},
      {{{"user", "the goal"}, {std::string(kPreviousRunRole), "its hand-over"}},
       "",
       "Founder: the goal\n\nPrevious run: its hand-over"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    const CliPrompt prompt = split_cli_prompt(c.messages);
    EXPECT_EQ(prompt.system, c.system);
    EXPECT_EQ(prompt.transcript, c.transcript);
  }
}

}  // namespace
}  // namespace kelm::harness
