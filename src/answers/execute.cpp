/*
 * Reads a question into an intent, runs the one arm responsible for it and records the outcome as
 * a fact in the store. answer_question parses with the local day of now, passes the intent to
 * execute_intent and logs once that returns; execute_intent picks the arm by the intent's number
 * and turns the arm's body into the answer. An empty result travels back through both as no
 * answer, while an error leaves early through KELM_TRY.
 */
#include "answers/execute.h"

#include <chrono>

#include "answers/arms.h"
#include "store/facts.h"
#include "store/store.h"

namespace kelm::answers {

namespace {

using K = IntentKind;

// The comparisons rely on the order of IntentKind: each kind named here must be the last of its
// arm's group, and a kind numbered above kSettledSince lands in status_arm. A new kind has to be
// placed inside the right group.
ArmResult run_arm(AnswerContext& context, const Intent& intent) {
  const auto number = static_cast<std::size_t>(intent.kind);
  if (number <= static_cast<std::size_t>(K::kClassBreakdown)) return mailbox_arm(context, intent);
  if (number <= static_cast<std::size_t>(K::kDidTheyReply)) return person_arm(context, intent);
  if (number <= static_cast<std::size_t>(K::kActiveChains)) return thread_arm(context, intent);
  if (number <= static_cast<std::size_t>(K::kSettledSince)) return ledger_arm(context, intent);
  return status_arm(context, intent);
}

}  // namespace

Result<std::optional<LocalAnswer>> execute_intent(store::Store& store, const Intent& intent,
                                                  LocalNow now) {
  AnswerContext context(store, now);
  KELM_TRY(auto body, run_arm(context, intent));
  if (!body) return std::optional<LocalAnswer>();
  LocalAnswer answer;
  answer.kind = body->kind.empty() ? std::string(to_string(intent.kind)) : std::move(body->kind);
  answer.text = std::move(body->text);
  answer.summary = std::move(body->summary);
  answer.sources = std::move(body->sources);
  answer.exactness = body->exactness;
  return std::optional<LocalAnswer>(std::move(answer));
}

Result<std::optional<LocalAnswer>> answer_question(store::Store& store, std::string_view question,
                                                   LocalNow now) {
  const auto started = std::chrono::steady_clock::now();
  const ParsedQuestion parsed = parse_question(question, local_day_of(now.instant, now.zone));
  if (const auto* refusal = std::get_if<IntentRefusal>(&parsed)) {
    store::log_fact(store, store::FactEvent::kUnanswered, to_string(*refusal), 1);
    return std::optional<LocalAnswer>();
  }
  const Intent& intent = std::get<Intent>(parsed);
  KELM_TRY(auto answer, execute_intent(store, intent, now));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (!answer) {
    store::log_fact(store, store::FactEvent::kUnanswered, to_string(intent.kind), 1, ms);
    return answer;
  }
  // The count is the number of sources, so an answer without any, such as the time, records 0.
  store::log_fact(store, store::FactEvent::kAnswered, answer->kind,
                  static_cast<std::int64_t>(answer->sources.size()), ms);
  return answer;
}

}  // namespace kelm::answers
