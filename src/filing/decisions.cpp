/*
 * Sorts candidate asks into those to file as tasks and those to skip, with a reason for each skip.
 * decide_filings first runs each candidate alone through first_failed_test, an ordered chain of
 * checks that stops at the first failure. The survivors are sorted newest first and compared with
 * one another, so that one run does not file two asks from one conversation, two copies of the
 * same ask, or two impersonal asks from one sender. The result depends on the arguments alone,
 * including the time passed in as now.
 */
#include "filing/decisions.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "filing/classify.h"
#include "ledger/ask_identity.h"
#include "triage/clauses.h"
#include "triage/merging.h"

namespace kelm::filing {

namespace {

// 14 days of 86,400 seconds. The test is strict, so an ask exactly 14 days old still passes and
// one a second older is too old.
constexpr std::chrono::seconds kWindow{1'209'600};

FilingKindInputs inputs_of(const FilingCandidate& c) {
  return FilingKindInputs{.ball_in_court = c.ball_in_court,
                          .owed_by = c.owed_by,
                          .sender = c.from_email,
                          .subject = c.subject.value_or(""),
                          .quote = c.evidence_quote,
                          .noise_class = c.noise_class,
                          .direction = c.direction,
                          .known = c.known};
}

// Asks from people are held to a higher confidence and are exempt from the one-task-per-sender
// rule, since one person may well ask for several separate things.
bool is_person_kind(FilingKind kind) {
  return kind == FilingKind::kCorrespondent || kind == FilingKind::kNewPerson;
}

// The order decides which reason is reported: an ask that is both closed and too old comes back as
// kClosed. Classification has to come before the confidence and sender tests, because both depend
// on the kind. An empty result means that nothing stands against the ask on its own.
std::optional<FilingReason> first_failed_test(const FilingCandidate& c,
                                              const std::vector<std::string>& owners, TimePoint now,
                                              const FilingChoices& choices) {
  using enum FilingReason;
  if (c.person_ruled) return kPersonRuled;
  // An ask with no recorded standing is let through; a standing blocks it only when its verdict is
  // something other than open.
  if (c.standing && c.standing->verdict != ledger::ObligationVerdict::kOpen) return kClosed;
  if (c.refused) return kRefused;
  if (c.ball_in_court != ledger::BallInCourt::kMe) return kNotYourMove;
  if (names_owner_address(c.owed_by, owners) != NamedAddress::kOwner) return kNotOwedByYou;
  auto kind = classify_filing_kind(inputs_of(c), owners);
  if (!kind) return kUnplaced;
  // A kind the founder made no choice for falls back to its default here, so an empty choices map
  // still hides or suggests some kinds.
  switch (choice_for(choices, *kind)) {
    case FilingChoice::kHide:
      return kHiddenByChoice;
    case FilingChoice::kSuggest:
      return kSuggestByChoice;
    case FilingChoice::kAdd:
      break;
  }
  if (triage::offer_kind(c.evidence_quote, c.action_text) != triage::OfferKind::kPlain) return kConditional;
  if (c.addressed != ledger::Addressed::kDirectly) return kNotAskedDirectly;
  // At confidence 0.7 a money_or_expiry ask passes, while a new_person ask fails and is skipped as
  // kUnsure.
  const double threshold = is_person_kind(*kind) ? 0.9 : 0.5;
  // NaN and infinity are turned away here. That also keeps NaN out of the later sort, whose
  // comparison needs confidences that can be ordered.
  if (!std::isfinite(c.confidence) || !(c.confidence >= threshold)) return kUnsure;
  auto received = parse_rfc3339(c.received_at);
  // A received_at that does not parse counts as too old, so an ask of unknown age is not filed.
  if (!received || now - *received > kWindow) return kTooOld;
  if (c.sibling_on_task) return kConversationHasTask;
  if (!is_person_kind(*kind) && c.sender_on_task) return kSenderHasTask;
  if (c.same_ask_on_task) return kSameAskHasTask;
  return std::nullopt;
}

ledger::AskKey identity_of(const FilingCandidate& c) {
  return ledger::ask_key(c.from_email, c.chain_id, c.evidence_quote, c.action_text, c.received_at);
}

}  // namespace

std::string_view to_string(FilingReason reason) {
  switch (reason) {
    case FilingReason::kPersonRuled:
      return "person_ruled";
    case FilingReason::kClosed:
      return "closed";
    case FilingReason::kRefused:
      return "refused";
    case FilingReason::kNotYourMove:
      return "not_your_move";
    case FilingReason::kNotOwedByYou:
      return "not_owed_by_you";
    case FilingReason::kUnplaced:
      return "unplaced";
    case FilingReason::kSuggestByChoice:
      return "suggest_by_choice";
    case FilingReason::kHiddenByChoice:
      return "hidden_by_choice";
    case FilingReason::kConditional:
      return "conditional";
    case FilingReason::kNotAskedDirectly:
      return "not_asked_directly";
    case FilingReason::kUnsure:
      return "unsure";
    case FilingReason::kTooOld:
      return "too_old";
    case FilingReason::kConversationHasTask:
      return "conversation_has_task";
    case FilingReason::kSenderHasTask:
      return "sender_has_task";
    case FilingReason::kSameAskHasTask:
      return "same_ask_has_task";
    case FilingReason::kAlreadyHandled:
      return "already_handled";
    case FilingReason::kCapped:
      return "capped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new reason lacks a name.
  return "capped";
}

FilingPlan decide_filings(const std::vector<FilingCandidate>& candidates,
                          const std::vector<std::string>& owners, TimePoint now,
                          const FilingChoices& choices) {
  FilingPlan plan;
  std::vector<FilingCandidate> eligible;
  // These tests see one candidate at a time, so clashes between two candidates of the same run are
  // left to the second loop.
  for (const auto& c : candidates) {
    if (auto reason = first_failed_test(c, owners, now, choices)) {
      plan.skipped.emplace_back(c, *reason);
    } else {
      eligible.push_back(c);
    }
  }
  // The order settles who wins a clash below, as the first ask to claim a conversation, identity
  // or sender keeps it. received_at is compared as text, which matches time order when the
  // timestamps share one format. The id breaks the last ties, so the same input gives the same
  // plan.
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const FilingCandidate& a, const FilingCandidate& b) {
                     if (a.received_at != b.received_at) return a.received_at > b.received_at;
                     if (a.confidence != b.confidence) return a.confidence > b.confidence;
                     return a.id < b.id;
                   });
  std::set<std::string> conversations;
  std::vector<ledger::AskKey> identities;
  std::set<std::string> senders;
  for (auto& c : eligible) {
    // insert reports false when the conversation is already claimed. With two asks in one chain,
    // from today and yesterday, today's comes first and yesterday's is skipped.
    if (!conversations.insert(c.chain_id).second) {
      plan.skipped.emplace_back(std::move(c), FilingReason::kConversationHasTask);
      continue;
    }
    auto identity = identity_of(c);
    // The identity is compared with each one kept so far, not looked up in a set, because
    // is_same_obligation decides the match between two keys.
    const bool same = std::any_of(identities.begin(), identities.end(), [&](const auto& taken) {
      return ledger::is_same_obligation(identity, taken);
    });
    if (same) {
      plan.skipped.emplace_back(std::move(c), FilingReason::kSameAskHasTask);
      continue;
    }
    identities.push_back(std::move(identity));
    auto kind = classify_filing_kind(inputs_of(c), owners);
    if (kind && !is_person_kind(*kind) &&
        !senders.insert(ascii_lower(trim(c.from_email))).second) {
      plan.skipped.emplace_back(std::move(c), FilingReason::kSenderHasTask);
      continue;
    }
    plan.to_file.push_back(std::move(c));
  }
  return plan;
}

}  // namespace kelm::filing
