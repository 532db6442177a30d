#pragma once
// The answer arms of execute_intent, one per kind of question, grouped by what they read: the
// mailbox as a whole, one correspondent, threads and conversations, the ledger, and the
// assistant's own state. Each answers a body, nothing (no local answer: the question goes to a
// model), or the store's error text unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "answers/compose.h"
#include "answers/question.h"
#include "core/result.h"
#include "index/people.h"

namespace kelm::answers {

using ArmResult = Result<std::optional<AnswerBody>>;

// What every arm shares (arms.cpp).
// How many items an answer lists; the count covers them all.
inline constexpr std::size_t kListed = 10;
// A body as an arm's answer.
inline std::optional<AnswerBody> some(AnswerBody body) { return body; }
// A body as an arm's answer, or its error.
ArmResult wrap(Result<AnswerBody> body);
// The founder's own addresses, lower-cased; a failed read counts as none.
std::vector<std::string> owner_addresses(AnswerContext& context);
// The window of a day or a range; none without a When and for overdue.
std::optional<index::Window> window_of(const AnswerContext& context, const std::optional<When>& when);
// The messages newest first by their stored received time; equal times keep their order.
void sort_newest_first(std::vector<index::IndexedMessage>& messages);
// The body's text closed with the "Counted over" line, after the sync notes when wanted.
Result<AnswerBody> finished(AnswerContext& context, AnswerBody body, bool with_sync_notes = true);

// Mailbox (mail_arms.cpp).
struct Sender {
  std::vector<std::string> addresses;
  std::string label;
};
ArmResult mailbox_arm(AnswerContext& context, const Intent& intent);
ArmResult received_answer(AnswerContext& context, const When& when);
Result<AnswerBody> attachments_answer(AnswerContext& context, const std::optional<Sender>& sender,
                                      const std::optional<When>& when);

// One correspondent (people_arms.cpp).
struct Correspondent {
  std::vector<std::string> addresses;
  std::string label;
};
struct WhoResolution {
  enum class Outcome : std::uint8_t { kResolved, kAmbiguous, kNotFound } outcome;
  Correspondent correspondent;
  std::vector<index::SenderCount> candidates;
};
Result<WhoResolution> resolve_who(AnswerContext& context, const Who& who);
WhoResolution pick_candidate(const std::vector<index::SenderCount>& candidates);
Result<AnswerBody> ambiguity_answer(AnswerContext& context, std::string_view who_text,
                                    const std::vector<index::SenderCount>& candidates);
std::string age_phrase(const AnswerContext& context, std::string_view instant);
std::string address_list(const Correspondent& correspondent);
extern const std::string_view kThreadCaveat;
ArmResult person_arm(AnswerContext& context, const Intent& intent);

// Threads and conversations (thread_arms.cpp).
struct Thread {
  index::ThreadOverview overview;
  std::optional<std::string> subject;
  std::optional<std::string> sender_name;
};
Result<std::vector<Thread>> threads_with_person(AnswerContext& context,
                                                const Correspondent& correspondent);
Result<void> fill_thread_details(AnswerContext& context, std::vector<Thread>& threads,
                                 std::size_t n);
std::string thread_lines(const AnswerContext& context, const std::vector<Thread>& threads,
                         std::size_t n);
std::vector<AnswerSource> thread_sources(const std::vector<Thread>& threads, std::size_t n);
AnswerSource thread_source(const Thread& thread);
// The newest message's subject, or "(no subject)".
std::string thread_subject(const Thread& thread);
// By last activity, newest first; equal times keep their order.
void threads_newest_first(std::vector<Thread>& threads);
ArmResult thread_arm(AnswerContext& context, const Intent& intent);

// The ledger (ledger_arms.cpp).
ArmResult ledger_arm(AnswerContext& context, const Intent& intent);

// Memory, the brief, overnight and the assistant's state (status_arms.cpp).
ArmResult status_arm(AnswerContext& context, const Intent& intent);

// Runs the arm's own routine for a person, or answers the ambiguity, or nothing.
template <class Routine>
ArmResult with_correspondent(AnswerContext& context, const Who& who, Routine&& routine) {
  KELM_TRY(auto resolution, resolve_who(context, who));
  switch (resolution.outcome) {
    case WhoResolution::Outcome::kNotFound:
      return std::optional<AnswerBody>();
    case WhoResolution::Outcome::kAmbiguous: {
      KELM_TRY(auto body, ambiguity_answer(context, who.text, resolution.candidates));
      return std::optional<AnswerBody>(std::move(body));
    }
    case WhoResolution::Outcome::kResolved:
      break;
  }
  return routine(resolution.correspondent);
}

}  // namespace kelm::answers
