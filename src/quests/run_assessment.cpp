/*
 * Turns the outcome of one run, its reply, tool calls and error, into a verdict with the evidence
 * behind it and, where there is one, a baton for the next run. classify_run_outcome fills the
 * evidence first, because verdict_of decides from that and the work text alone; the sentence, the
 * flags and the choice of baton then follow from the verdict. The JSON shapes at the end of the
 * path fix the keys the page receives. Nothing is remembered between calls except those constant
 * shapes.
 */
#include "quests/run_assessment.h"

#include <array>
#include <ranges>
#include <vector>

#include "core/text.h"

namespace kelm::quests {

namespace {

constexpr std::string_view kToolPrefix = "mcp__kelm__";
// The program's tools that leave something durable, named without the prefix.
constexpr std::array<std::string_view, 5> kWritingTools = {"write_doc", "create_task", "update_task",
                                                           "create_agent", "remember"};
// The command-line agent's own file tools, which never carry the prefix.
constexpr std::array<std::string_view, 4> kAgentFileTools = {"Edit", "Write", "MultiEdit",
                                                             "NotebookEdit"};
constexpr std::size_t kMostFoundChars = 600;

// The agent's own tools are compared before the prefix is removed, so `Edit` writes but
// `mcp__kelm__Edit` does not. The program's tools match with or without the prefix.
bool writes(std::string_view name) {
  if (std::ranges::find(kAgentFileTools, name) != kAgentFileTools.end()) return true;
  if (name.starts_with(kToolPrefix)) name.remove_prefix(kToolPrefix.size());
  return std::ranges::find(kWritingTools, name) != kWritingTools.end();
}

// The last status line of the reply, wherever it stands.
std::optional<TaskStatus> last_status(std::string_view reply) {
  std::optional<TaskStatus> status;
  // Each turn takes one line off the front of the view. A later status replaces an earlier one, so
  // BLOCKED followed further down by DONE gives done.
  for (;;) {
    const std::size_t at = reply.find('\n');
    std::string_view line = reply.substr(0, at);
    // Only a line that ended in a line feed loses its carriage return, as half of a CRLF pair.
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto s = parse_task_status_line(line)) status = s;
    if (at == std::string_view::npos) return status;
    reply.remove_prefix(at + 1);
  }
}

// The first match wins, so the order is the rule: a run that wrote a document but also reports a
// blocker is blocked, not advanced.
Verdict verdict_of(const RunEvidence& evidence, const std::string& work) {
  // Tests whether an error is present, not what it says; an empty error text still fails the run.
  if (evidence.failed) return Verdict::kFailed;
  if (evidence.blocker) return Verdict::kBlocked;
  if (evidence.asked_founder) return Verdict::kNeedsFollowup;
  if (evidence.documents > 0) return Verdict::kAdvanced;
  // Finished work may stand in the reply itself, without a tool call. A done status with no work
  // text falls through to plan only, since the status line still counts in text_chars.
  if (evidence.status == TaskStatus::kDone && !work.empty()) return Verdict::kAdvanced;
  if (evidence.text_chars == 0) return Verdict::kEmptyResponse;
  return Verdict::kPlanOnly;
}

// The hand-over the program writes when a run that did nothing durable left none, so the chain's
// next run still starts from the last next action.
agents::Baton composed_baton(std::uint64_t calls, std::string_view reply, std::string next_action) {
  agents::Baton baton;
  if (calls == 0) {
    baton.did = "called no tools";
  } else {
    baton.did = "read " + std::to_string(calls) + " time" + (calls == 1 ? "" : "s");
  }
  // Trimmed before the cut so that leading blanks do not use up the limit, and again after it
  // because the cut may land on a space.
  baton.found = trim(cut_chars(trim(reply), kMostFoundChars));
  baton.next_action = std::move(next_action);
  baton.composed = true;
  return baton;
}

}  // namespace

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAdvanced:
      return "advanced";
    case Verdict::kPlanOnly:
      return "plan_only";
    case Verdict::kEmptyResponse:
      return "empty_response";
    case Verdict::kNeedsFollowup:
      return "needs_followup";
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kFailed:
      return "failed";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

std::string_view verdict_sentence(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAdvanced:
      return "made progress";
    case Verdict::kPlanOnly:
      return "described what it would do, but did none of it";
    case Verdict::kEmptyResponse:
      return "returned nothing";
    case Verdict::kNeedsFollowup:
      return "needs an answer from you";
    case Verdict::kBlocked:
      return "is blocked on something outside this machine";
    case Verdict::kFailed:
      return "failed";
  }
  return "failed";
}

// The unnamed pointer only selects the overload by type. The shape is built on the first call and
// kept, so the returned reference stays valid. Keys are written in the order of the field calls,
// and the tests compare that order.
const JsonOut<RunEvidence>& json_out(const RunEvidence*) {
  static const auto shape = JsonOut<RunEvidence>("RunEvidence")
                                .field("documents", &RunEvidence::documents)
                                .field("reads", &RunEvidence::reads)
                                .field("textChars", &RunEvidence::text_chars)
                                .field("blocker", &RunEvidence::blocker)
                                .field("failed", &RunEvidence::failed)
                                .field("askedFounder", &RunEvidence::asked_founder)
                                .field("status", &RunEvidence::status)
                                .field("deliverable", &RunEvidence::deliverable);
  return shape;
}

const JsonOut<RunAssessment>& json_out(const RunAssessment*) {
  static const auto shape = JsonOut<RunAssessment>("RunAssessment")
                                .field("verdict", &RunAssessment::verdict)
                                .field("work", &RunAssessment::work)
                                .field("sentence", &RunAssessment::sentence)
                                .field("autoContinues", &RunAssessment::auto_continues)
                                .field("progressed", &RunAssessment::progressed)
                                .field("evidence", &RunAssessment::evidence)
                                .field("baton", &RunAssessment::baton);
  return shape;
}

// A report the run wrote itself is handed on whatever the verdict, even failed. Without one, a
// baton is composed only when the chain may retry and previous has a next action.
RunAssessment classify_run_outcome(const agents::Outcome& outcome,
                                   const std::optional<agents::Baton>& previous) {
  RunAssessment out;
  RunEvidence& evidence = out.evidence;
  std::optional<agents::Baton> report = split_run_report(outcome.text);
  evidence.status = last_status(outcome.text);
  // Copied, not moved: the report becomes the baton later and must keep its text.
  if (report) evidence.blocker = report->blocked;
  // Text under Blocked on together with a needs-you status is a question for the founder, not an
  // outside obstacle. Only the evidence is reset. Without such text the status changes nothing.
  if (evidence.status == TaskStatus::kNeedsYou && evidence.blocker) {
    evidence.asked_founder = true;
    evidence.blocker.reset();
  }
  out.work = drop_status_lines(report_work(outcome.text));
  evidence.deliverable = !out.work.empty();
  evidence.text_chars = char_count(trim(outcome.text));
  evidence.failed = outcome.error;
  for (const auto& call : outcome.tools) {
    // A failed call counts neither as a document nor as a read.
    if (!call.ok) continue;
    ++(writes(call.name) ? evidence.documents : evidence.reads);
  }
  out.verdict = verdict_of(evidence, out.work);
  out.sentence = verdict_sentence(out.verdict);
  out.auto_continues = out.verdict == Verdict::kPlanOnly || out.verdict == Verdict::kEmptyResponse;
  out.progressed = out.verdict == Verdict::kAdvanced;
  if (report) {
    out.baton = std::move(report);
  } else if (previous && out.auto_continues) {
    std::string next_action = trim(previous->next_action);
    // A blank next action gives no baton. A document would have ruled out both retry verdicts, so
    // documents is 0 here and the sum is the number of reads.
    if (!next_action.empty())
      out.baton = composed_baton(evidence.documents + evidence.reads, outcome.text,
                                 std::move(next_action));
  }
  return out;
}

}  // namespace kelm::quests
