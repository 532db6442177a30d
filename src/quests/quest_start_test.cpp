// A new quest's title, folder name and QUEST.md, from the goal as the founder wrote it.

#include "quests/quest_start.h"

#include <gtest/gtest.h>

namespace kelm::quests {
namespace {

// Covers both ways a title gets shorter: at the first line break, where the "\r" of a CRLF must go
// as well, and at the length limit. Exactly 80 characters stay whole, while 100 become 79 and the
// ellipsis, which is 80 again.
TEST(QuestTitle, IsTheFirstLineOfTheGoalCutAt80Characters) {
  const std::string hundred(100, 'a');
  // 78 letters and then spaces, so the cut after 79 characters falls just behind a space.
  std::string spaced(78, 'b');
  spaced += "   tail that goes past the eighty characters";
  struct Case {
    std::string goal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" Write the Q3 investor update with numbers ", "Write the Q3 investor update with numbers"},
      {"Plan the offsite\r\nbook the venue, send the invites", "Plan the offsite"},
      {hundred, std::string(79, 'a') + "\u2026"},
      // The 79 characters end in white space, which goes before the ellipsis.
      {spaced, std::string(78, 'b') + "\u2026"},
      {std::string(80, 'c'), std::string(80, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal);
    EXPECT_EQ(quest_title(c.goal), c.want);
  }
}

// The id adds only its first eight characters, "0123abcd". The slug has a limit of its own, 40
// characters without the id part.
TEST(QuestFolderName, ComesFromTheGoalsWordsAndTheIdsStart) {
  const std::string id = "0123abcd-1111-4222-8333-444455556666";
  // Longer than a whole slug: as the first word it is cut to 40, and "and" would then need 44, so
  // nothing follows it.
  const std::string long_word(45, 'x');
  struct Case {
    std::string goal;
    std::string want;
  };
  const std::vector<Case> cases = {
      // "numbers" would make the slug 41 characters long.
      {" Write the Q3 investor update with numbers ", "write-the-q3-investor-update-with-0123abcd"},
      {long_word + " and more", std::string(40, 'x') + "-0123abcd"},
      {"\u041f\u043e\u0434\u0433\u043e\u0442\u043e\u0432\u0438\u0442\u044c "
       "\u043e\u0442\u0447\u0451\u0442",
       "quest-0123abcd"},
      {"Caf\u00e9_menu -- v2!", "caf-menu-v2-0123abcd"},
      // The first word that does not fit ends the slug, even when a later one would.
      {std::string(35, 'a') + " bbbbbb c", std::string(35, 'a') + "-0123abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal);
    EXPECT_EQ(quest_folder("/base", c.goal, id), std::filesystem::path("/base/quests") / c.want);
  }
}

// Compares the whole text, so a change to a blank line or heading shows up here. The budget of
// 5400000 ms is 90 minutes, written "1h 30m".
TEST(QuestFile, StatesTheGoalWhatFinishedMeansAndTheLimits) {
  QuestFileValues values{.title = "Plan the offsite",
                         .goal = "Plan the offsite\nbook the venue",
                         .done_when = "the venue is booked",
                         .budget_ms = 5400000,
                         .max_runs = 20,
                         .now = "2026-03-02T09:15:00.000Z"};
  EXPECT_EQ(quest_file(values),
            "# Plan the offsite\n\nPlan the offsite\nbook the venue\n\n## Finished means\n\nthe "
            "venue is booked\n\n## Limits\n\n- Time budget: 1h 30m\n- At most 20 runs\n\n_Started "
            "2026-03-02T09:15:00.000Z. Written by Kelm; edits here are not read back._\n");
  // Without a done_when the whole section goes, heading included, while a missing budget keeps its
  // line and reads "none".
  values.done_when.reset();
  values.budget_ms.reset();
  values.max_runs = 3;
  EXPECT_EQ(quest_file(values),
            "# Plan the offsite\n\nPlan the offsite\nbook the venue\n\n## Limits\n\n- Time budget: "
            "none\n- At most 3 runs\n\n_Started 2026-03-02T09:15:00.000Z. Written by Kelm; edits "
            "here are not read back._\n");
}

}  // namespace
}  // namespace kelm::quests
