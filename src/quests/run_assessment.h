#pragma once
// The judgement of one finished agent run on a task: what it achieved in one word, the work it
// produced, whether the chain may try again by itself, and the hand-over for the next run. Reads
// only its arguments.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/run_args.h"
#include "core/json_writer.h"
#include "quests/run_report.h"

namespace kelm::quests {

enum class Verdict : std::uint8_t {
  kAdvanced,
  kPlanOnly,
  kEmptyResponse,
  kNeedsFollowup,
  kBlocked,
  kFailed,
};
std::string_view to_string(Verdict verdict);
// The verdict's sentence for the founder ("made progress").
std::string_view verdict_sentence(Verdict verdict);

// What the assessment counted and read.
struct RunEvidence {
  std::uint64_t documents = 0;  // successful calls of a writing tool
  std::uint64_t reads = 0;      // every other successful call
  std::uint64_t text_chars = 0;
  std::optional<std::string> blocker;  // none when the Blocked on text is the founder's question
  std::optional<std::string> failed;
  bool asked_founder = false;
  std::optional<TaskStatus> status;
  bool deliverable = false;
};
const JsonOut<RunEvidence>& json_out(const RunEvidence*);

struct RunAssessment {
  Verdict verdict = Verdict::kPlanOnly;
  std::string work;
  std::string sentence;
  bool auto_continues = false;
  bool progressed = false;
  RunEvidence evidence;
  std::optional<agents::Baton> baton;
};
const JsonOut<RunAssessment>& json_out(const RunAssessment*);

RunAssessment classify_run_outcome(const agents::Outcome& outcome,
                                   const std::optional<agents::Baton>& previous);

}  // namespace kelm::quests
