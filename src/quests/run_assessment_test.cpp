/*
 * Checks classify_run_outcome in process, on outcomes written out by hand. One table covers the
 * verdicts and what follows from them; the other tests look at the baton, the counts and the JSON
 * text. Outcomes are brace lists in the order tools, text, error, where an empty pair of braces at
 * the end means no error.
 */
#include "quests/run_assessment.h"

#include <gtest/gtest.h>

namespace kelm::quests {
namespace {

using agents::Baton;
using agents::Outcome;
using agents::ToolCall;

// The braces under Blocked on are the gap that each case fills. The text ends with a line break so
// that a status can be appended as a line of its own.
constexpr std::string_view kAssessedReport =
    "## What I did\nRead the bank mail\n## What I found\nA late invoice\n## Blocked on\n{}\n"
    "## Next Action\nPay the invoice\n";

// The template must contain the braces, because replace throws when find has no position to give
// it.
std::string report_blocked_on(std::string_view blocked) {
  std::string text(kAssessedReport);
  text.replace(text.find("{}"), 2, blocked);
  return text;
}

TEST(ClassifyRunOutcome, VerdictsOfThePartsCases) {
  const Baton previous{.did = "x", .found = "y", .blocked = {}, .next_action = "  Draft the reply  ", .composed = false};
  // blocker and asked are the evidence expected, not input. For a question to the founder, blocker
  // is none and asked is true.
  struct Case {
    std::string_view name;
    Outcome outcome;
    std::optional<Baton> previous;
    Verdict want;
    std::optional<std::string> blocker;
    bool asked = false;
  };
  // The rows lean on the order of the verdict's rules. "Nothing" under Blocked on reads as no
  // blocker, so needs-you then ends as plan only. The last row passes an empty string as its
  // error, which is present and therefore a failure, unlike the empty braces in the other rows.
  const std::vector<Case> cases = {
      {"an error beats a complete report",
       {{}, report_blocked_on("Nothing"), "exit 1"}, std::nullopt, Verdict::kFailed, std::nullopt, false},
      {"a missing login blocks, with the status",
       {{}, report_blocked_on("the bank login is missing") + "TASK: BLOCKED", {}}, std::nullopt,
       Verdict::kBlocked, "the bank login is missing", false},
      {"a missing login blocks, without a status",
       {{}, report_blocked_on("the bank login is missing"), {}}, std::nullopt, Verdict::kBlocked,
       "the bank login is missing", false},
      {"a question for the founder",
       {{}, report_blocked_on("Which account pays?") + "TASK: NEEDS_YOU", {}}, std::nullopt,
       Verdict::kNeedsFollowup, std::nullopt, true},
      {"needs you with nothing blocking falls through",
       {{}, report_blocked_on("Nothing") + "TASK: NEEDS_YOU", {}}, std::nullopt,
       Verdict::kPlanOnly, std::nullopt, false},
      {"a Blocked on section without Next Action counts for nothing",
       {{}, "Plan\n## Blocked on\nthe bank", {}}, std::nullopt, Verdict::kPlanOnly, std::nullopt, false},
      {"write_doc with an empty reply", {{{"write_doc", true}}, "", {}}, std::nullopt,
       Verdict::kAdvanced, std::nullopt, false},
      {"the prefixed write_doc", {{{"mcp__kelm__write_doc", true}}, "", {}}, std::nullopt,
       Verdict::kAdvanced, std::nullopt, false},
      {"a failed write counts for nothing", {{{"write_doc", false}}, "", {}}, std::nullopt,
       Verdict::kEmptyResponse, std::nullopt, false},
      {"the prefixed Edit is a read", {{{"mcp__kelm__Edit", true}}, "plan", {}}, std::nullopt,
       Verdict::kPlanOnly, std::nullopt, false},
      {"the agent's own Edit writes", {{{"Edit", true}}, "plan", {}}, std::nullopt,
       Verdict::kAdvanced, std::nullopt, false},
      {"finished work with TASK: DONE", {{}, "The letter is below.\nDear Anna\nTASK: DONE", {}},
       std::nullopt, Verdict::kAdvanced, std::nullopt, false},
      {"the same work without the status line", {{}, "The letter is below.\nDear Anna", {}},
       std::nullopt, Verdict::kPlanOnly, std::nullopt, false},
      {"only white space", {{}, " \n\t ", {}}, previous, Verdict::kEmptyResponse, std::nullopt, false},
      {"a plan and two reads", {{{"search_mail", true}, {"read_doc", true}}, "I will look.", {}},
       previous, Verdict::kPlanOnly, std::nullopt, false},
      {"an empty error is still a failure", {{}, "", ""}, std::nullopt, Verdict::kFailed, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunAssessment a = classify_run_outcome(c.outcome, c.previous);
    EXPECT_EQ(a.verdict, c.want);
    EXPECT_EQ(a.sentence, verdict_sentence(c.want));
    // Both flags are worked out from the wanted verdict, so every row also checks that they agree
    // with it.
    EXPECT_EQ(a.progressed, c.want == Verdict::kAdvanced);
    EXPECT_EQ(a.auto_continues, c.want == Verdict::kPlanOnly || c.want == Verdict::kEmptyResponse);
    EXPECT_EQ(a.evidence.blocker, c.blocker);
    EXPECT_EQ(a.evidence.asked_founder, c.asked);
  }
}

// The error decides the verdict but does not discard the hand-over the run had already written.
TEST(ClassifyRunOutcome, AFailedRunStillReturnsItsReport) {
  const auto a = classify_run_outcome({{}, report_blocked_on("Nothing"), "exit 1"}, std::nullopt);
  EXPECT_EQ(a.evidence.failed, "exit 1");
  ASSERT_TRUE(a.baton);
  EXPECT_EQ(a.baton->next_action, "Pay the invoice");
  EXPECT_FALSE(a.baton->composed);
}

// The question leaves the evidence's blocker, but the next run still needs to see what was asked.
TEST(ClassifyRunOutcome, TheFoundersQuestionStaysInTheBaton) {
  const auto a =
      classify_run_outcome({{}, report_blocked_on("Which account pays?") + "TASK: NEEDS_YOU", {}},
                           std::nullopt);
  ASSERT_TRUE(a.baton);
  EXPECT_EQ(a.baton->blocked, "Which account pays?");
  EXPECT_EQ(a.evidence.status, TaskStatus::kNeedsYou);
}

// Both retry verdicts are tried here, first with a blank reply and then with a plan. The previous
// next action carries spaces at both ends to show that it is trimmed on the way.
TEST(ClassifyRunOutcome, ComposesAHandOverThatCarriesTheLastNextAction) {
  const Baton previous{.did = "x", .found = "y", .blocked = {}, .next_action = "  Draft the reply  ", .composed = false};
  const auto empty = classify_run_outcome({{}, "  \n ", {}}, previous);
  EXPECT_EQ(empty.evidence.text_chars, 0u);
  ASSERT_TRUE(empty.baton);
  EXPECT_EQ(empty.baton->did, "called no tools");
  EXPECT_EQ(empty.baton->found, "");
  EXPECT_EQ(empty.baton->blocked, std::nullopt);
  EXPECT_EQ(empty.baton->next_action, "Draft the reply");
  EXPECT_TRUE(empty.baton->composed);

  // Names that are not writing tools count as reads, and the failed third call is left out, giving
  // 2.
  const auto plan = classify_run_outcome(
      {{{"a", true}, {"b", true}, {"c", false}}, " " + std::string(700, 'p') + " ", {}}, previous);
  ASSERT_TRUE(plan.baton);
  EXPECT_EQ(plan.baton->did, "read 2 times");
  // The reply is a space, 700 letters and a space. Trimming comes before the cut; the other way
  // round, the first space would take one of the 600 places and 599 letters would be left.
  EXPECT_EQ(plan.baton->found, std::string(600, 'p'));
  EXPECT_EQ(plan.evidence.reads, 2u);

  const auto one = classify_run_outcome({{{"a", true}}, "plan", {}}, previous);
  ASSERT_TRUE(one.baton);
  EXPECT_EQ(one.baton->did, "read 1 time");

  // With nothing to carry forward, even a run that may be retried gets no baton.
  const Baton blank{.did = "x", .found = "y", .blocked = {}, .next_action = " \t ", .composed = false};
  EXPECT_EQ(classify_run_outcome({{}, "plan", {}}, blank).baton, std::nullopt);
  // Only runs the chain may retry by itself carry the last next action forward.
  EXPECT_EQ(classify_run_outcome({{{"write_doc", true}}, "done", {}}, previous).baton, std::nullopt);
}

TEST(ClassifyRunOutcome, CountsCharactersAndTheLastStatusLine) {
  // Each dash takes three bytes in UTF-8, so a count of bytes would give 9.
  EXPECT_EQ(classify_run_outcome({{}, "———", {}}, std::nullopt).evidence.text_chars, 3u);
  const auto a =
      classify_run_outcome({{}, "Work\nTASK: BLOCKED\nmore work\nTASK: DONE", {}}, std::nullopt);
  EXPECT_EQ(a.evidence.status, TaskStatus::kDone);
  // Every status line is taken out of the work, not only the last one that decides the status.
  EXPECT_EQ(a.work, "Work\nmore work");
  // No tool was called; the done status together with the remaining work is what makes this
  // advanced.
  EXPECT_EQ(a.verdict, Verdict::kAdvanced);
  EXPECT_TRUE(a.evidence.deliverable);
}

// Values that are absent are written as null and not left out. The baton is null although the run
// may be retried, because there is no previous one to take a next action from.
TEST(ClassifyRunOutcome, WritesEveryKeyInOrder) {
  const auto a = classify_run_outcome({{}, "", {}}, std::nullopt);
  EXPECT_EQ(write_json(a).dump(),
            R"({"verdict":"empty_response","work":"","sentence":"returned nothing",)"
            R"("autoContinues":true,"progressed":false,"evidence":{"documents":0,"reads":0,)"
            R"("textChars":0,"blocker":null,"failed":null,"askedFounder":false,"status":null,)"
            R"("deliverable":false},"baton":null})");
}

}  // namespace
}  // namespace kelm::quests
