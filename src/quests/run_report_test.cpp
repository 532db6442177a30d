/*
 * Pins how the closing report of a reply is split into a Baton, how the work above it is cut out,
 * how status lines are read or dropped, and how a Baton is written to and read from JSON. The
 * split cases use one template where only the blocker or the next step varies, and spell the reply
 * out by hand where heading case, line endings or absent sections matter. Every case passes
 * literal text to the public functions, so none depends on another or on their order.
 */
#include "quests/run_report.h"

#include <gtest/gtest.h>

namespace kelm::quests {
namespace {

// The blocker gets a line of its own between two headings, so an empty argument gives an empty
// section, not an absent heading, which takes another path in split_run_report.
std::string report(std::string_view blocked, std::string_view next = "Send the draft to Anna") {
  return "Work above.\n## What I did\nRead mail\n## What I found\nTwo invoices\n## Blocked on\n" +
         std::string(blocked) + "\n## Next Action\n" + std::string(next) + "\n";
}

TEST(SplitRunReport, BlockedOnSaysNothingInManyWays) {
  // The entries need different reductions before they match a known phrase: "Nothing." loses its
  // full stop, "NOTHING" is lower-cased, and the padded last one is trimmed before its stop can
  // go.
  const std::string_view nothing[] = {"Nothing.", "N/A", "None!", "—", "Not blocked.", "", "NOTHING",
                                      "no blockers;", "  Nothing outside this machine.  "};
  for (auto text : nothing) {
    SCOPED_TRACE(text);
    auto baton = split_run_report(report(text));
    ASSERT_TRUE(baton);
    EXPECT_EQ(baton->blocked, std::nullopt);
  }
  // The whole reduced phrase must match, not a prefix, so this sentence stays a blocker. It keeps
  // its exclamation mark because the reduction works on a copy.
  auto kept = split_run_report(report("Nothing until the bank replies!"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->blocked, "Nothing until the bank replies!");
}

TEST(SplitRunReport, ReadsEachSectionByItsOwnHeading) {
  // Two lines go into Next Action and one comes back: split_run_report takes only the front line
  // of that section.
  auto baton = split_run_report(report("the bank login", "Call the bank\nand then wait"));
  ASSERT_TRUE(baton);
  EXPECT_EQ(baton->did, "Read mail");
  EXPECT_EQ(baton->found, "Two invoices");
  EXPECT_EQ(baton->blocked, "the bank login");
  EXPECT_EQ(baton->next_action, "Call the bank");
  EXPECT_FALSE(baton->composed);

  // The carriage return left behind the heading is stripped with its line, and the blank line is
  // then trimmed. Absent did and found sections become empty strings, while an absent blocker
  // stays null.
  auto lower = split_run_report("## next action\r\nstep one\r\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->next_action, "step one");
  EXPECT_EQ(lower->did, "");
  EXPECT_EQ(lower->found, "");
  EXPECT_EQ(lower->blocked, std::nullopt);
  ASSERT_TRUE(split_run_report("## NEXT ACTION\nstep"));

  // A section stops at the first line feed followed by "##", which "### Detail" also matches, so
  // "more" does not reach found.
  auto cut = split_run_report("## What I found\nfirst\n### Detail\nmore\n## Next Action\ngo");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->found, "first");

  // A status line inside Next Action never becomes the next action.
  auto status = split_run_report("## Next Action\nTASK: DONE\nReal step");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->next_action, "Real step");
}

TEST(SplitRunReport, NoNextActionMeansNoBaton) {
  EXPECT_EQ(split_run_report("## What I did\na\n## What I found\nb\n## Blocked on\nc\n"), std::nullopt);
  // Spaces alone trim to an empty section, which counts the same as an absent heading.
  EXPECT_EQ(split_run_report("## Next Action\n   \n"), std::nullopt);
  EXPECT_EQ(split_run_report("no report at all"), std::nullopt);
}

// Two U+0130 take four bytes in the reply but six once lowered, so the heading ends at 20 in the
// lowered text and at 18 in the reply. Cutting the reply at 20 would land inside the "Ä".
TEST(SplitRunReport, HeadingsAreFoundWhereLowerCasingChangesLengths) {
  // U+0130 lower-cases to two characters; the sections are still cut from the reply itself.
  auto baton = split_run_report("\xC4\xB0\xC4\xB0 ## What I did\nÄrger\n## Next Action\nweiter");
  ASSERT_TRUE(baton);
  EXPECT_EQ(baton->did, "Ärger");
  EXPECT_EQ(baton->next_action, "weiter");
}

TEST(ReportWork, IsTheTextAboveTheEarliestHeading) {
  // Next Action stands first here though it is last in the heading list: the cut is the smallest
  // offset found, not the first heading tried.
  EXPECT_EQ(report_work("  The letter.\n## Next Action\nsend\n## What I did\nx"), "The letter.");
  EXPECT_EQ(report_work("\n Only work \n"), "Only work");
  // A status line above the report stays, since report_work does not filter them.
  EXPECT_EQ(report_work("Doc\nTASK: DONE\n## what i did\nx"), "Doc\nTASK: DONE");
}

TEST(ParseTaskStatusLine, AcceptsOnlyTheUpperCaseWordAndAStatus) {
  struct Case {
    std::string_view line;
    std::optional<TaskStatus> want;
  };
  // "TASK:" must match exactly once the line is trimmed, while the word after it may have any case
  // and trailing full stops. The bar is what rules out the template line.
  const Case cases[] = {
      {"TASK: DONE", TaskStatus::kDone},
      {"  TASK:done.. ", TaskStatus::kDone},
      {"TASK: needs you.", TaskStatus::kNeedsYou},
      {"TASK: NEEDS_YOU", TaskStatus::kNeedsYou},
      {"TASK: Blocked", TaskStatus::kBlocked},
      {"task: done", std::nullopt},
      {"STATUS: DONE", std::nullopt},
      {"TASK: DONE | NEEDS_YOU | BLOCKED", std::nullopt},
      {"TASK: finished", std::nullopt},
      {"TASK :DONE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_task_status_line(c.line), c.want);
  }
}

TEST(DropStatusLines, KeepsTheTemplateAndJoinsWithLineFeeds) {
  // The dropped line leaves no blank line behind, because a line feed is added only between kept
  // lines.
  EXPECT_EQ(drop_status_lines("a\r\nTASK: DONE\r\nb\nTASK: DONE | NEEDS_YOU | BLOCKED\n"),
            "a\nb\nTASK: DONE | NEEDS_YOU | BLOCKED");
}

TEST(BatonJson, WritesEveryKeyAndReadsOnlyOneWholeBaton) {
  agents::Baton baton{.did = "d", .found = "f", .blocked = {}, .next_action = "n", .composed = false};
  EXPECT_EQ(baton_json_text(baton),
            R"({"did":"d","found":"f","blocked":null,"nextAction":"n","composed":false})");
  auto back = parse_baton_json(R"({"did":"d","found":"f","nextAction":"n"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->blocked, std::nullopt);
  EXPECT_FALSE(back->composed);
  // An array is read too, its values taken by position in the order the keys are written.
  auto composed = parse_baton_json(R"(["d","f","b","n",true])");
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed->blocked, "b");
  EXPECT_TRUE(composed->composed);
  // In turn: required keys absent, text after a complete object, no JSON, an array that ends too
  // early, and a number where a string belongs.
  for (std::string_view bad : {"{}", R"({"did":"d","found":"f","nextAction":"n"} 1)", "not json",
                               R"(["d","f",null])", R"({"did":1,"found":"f","nextAction":"n"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_baton_json(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kelm::quests
