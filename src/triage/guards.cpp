/*
 * Sorts candidates into accepted and rejected, where the first guard that fails gives the reason.
 * guard_candidates runs the text checks first, then settles which message holds the quote, because
 * the later checks read that message's subject, sender and recipients. It corrects who owes the
 * work before judging that name, and fills in the due date and addressing near the end. The order
 * therefore decides both the reported reason and the data each check sees.
 */
#include "triage/guards.h"

#include <algorithm>
#include <array>

#include "core/regex.h"
#include "core/secret_scrub.h"
#include "core/text.h"
#include "index/records.h"
#include "mailtext/noise.h"
#include "triage/clauses.h"
#include "triage/due.h"
#include "triage/evidence.h"
#include "triage/screens.h"
#include "triage/words.h"

namespace kelm::triage {

namespace {

constinit const Pattern kAskOrProblem(
    R"re((?i)\b(please|kindly|pls|request(ed|ing)?|required|require|need(ed|s)?|can you|could you|would you|will you|when will|when can|any update|provide|share|send|submit|confirm|approve|arrange|ensure|revert|waiting for|awaiting|follow(ing)? up|expedite|unable|weren'?t able|was not able|couldn'?t|cannot|can'?t|fail(ed|ure|ing)?|unsuccessful|declin(ed|e)|reject(ed)?|expir(e|es|ed|ing|y)|overdue|suspend(ed)?|error|outage|not working|unavailable|blocked|breach|unauthori[sz]ed)\b)re");
constinit const Pattern kAttendance(
    R"re((?i)^\s*(please\s+)?(attend|join|be (present|available) (for|at)|mark (your )?calendar|participate in|show up (for|at)|dial in(to)?)\b)re");
constinit const Pattern kConnector(R"re((?i)\b(and|then|plus|also)\b|[,;])re");
constinit const Pattern kDeliverable(
    R"re((?i)\b(send|share|prepare|submit|provide|deliver|approve|sign|review|circulate|present|demo|upload|draft|confirm)\b)re");
// Deliberately broad: besides the listed verbs it takes a modal or "to" with a following word, and
// words ending in -ate, -ise, -ize or -ify.
constinit const Pattern kActionVerb(
    R"re((?i)\b(send|reply|respond|review|confirm|approve|share|provide|submit|prepare|draft|update|check|verify|resolve|fix|schedule|book|arrange|create|add|remove|renew|top up|pay|sign|follow|contact|email|call|ask|tell|give|get|make|set|log ?in|subscribe|cancel|attend|join|read|write|deliver|circulate|present|upload|merge|deploy|test|investigate|decide|choose|pick|find|look|start|finish|complete|close|open|accept|decline|escalate|forward)\b|\b(to|will|must|should|need to|needs to|have to|has to|can|could|would)\s+\w+|\w+(ate|ise|ize|ify)\b)re");
constinit const Pattern kReplyOpening(
    R"re((?i)^\s*(please\s+)?(reply|respond|get back|follow[- ]?up|circle back|check in|touch base|ping|email|message|contact|reach out|write back|answer)\b(\s+(to|with|on|about))?\s*)re");
constinit const Pattern kAddressOrPossessive(R"re((?i)[\w.+-]+@[\w.-]+|\b\w+'s\b)re");
constinit const Pattern kCapitalisedWord(R"re(\b[A-Z][a-zA-Z]*\b)re");
// The marker needs whitespace after it, so "2) Open the settings" is a list item and "2.5 hours"
// is not.
constinit const Pattern kListItem(
    R"re(^\s*([-*\x{2022}\x{2023}\x{25E6}\x{2043}]|\d{1,2}[.)])\s)re");

// Words that leave a reply-only action without content.
constexpr std::array<std::string_view, 9> kStandaloneFillers = {
    "him", "her", "them", "team", "asap", "soon", "back", "today", "everyone"};

constexpr std::array<std::string_view, 16> kSliverFillers = {
    "now",      "asap",     "soon",     "here",     "back",       "today",      "again",
    "there",    "shortly",  "quickly",  "tomorrow", "directly",   "promptly",   "urgently",
    "internally", "immediately"};

// A message without a noise class fails, which is what lets guard_candidates dereference
// noise_class later on.
bool is_human_or_transactional(const index::TriageMessage& m) {
  return m.noise_class && (*m.noise_class == "human" || *m.noise_class == "transactional");
}

// True when the action opens with attending and names no deliverable after the first connector.
// "Join the call" is attendance only; "Join the call and send the notes" is not, because "send"
// follows "and".
bool attendance_only(std::string_view action) {
  const std::string t = trim(action);
  auto opening = kAttendance.find(t);
  if (!opening) return false;
  const std::string_view r = std::string_view(t).substr(opening->span().end);
  auto connector = kConnector.find(r);
  if (!connector) return true;
  return !kDeliverable.matches(r.substr(connector->span().end));
}

// True for an action with no verb, or one that only says to contact somebody. "Reply to Anna" has
// nothing left once the opening and the name are gone; in "Reply to Anna with the budget" a
// content word outside the fillers is enough to keep it.
bool standalone(std::string_view action) {
  if (!kActionVerb.matches(action)) return true;
  auto opening = kReplyOpening.find(action);
  if (!opening) return false;
  std::string r(action.substr(opening->span().end));
  // Possessives go before capitalised words, or "Anna's" would leave a stray "'s" behind. If a
  // replacement fails, the text stays as it was.
  if (auto replaced = kAddressOrPossessive.regex().replace_all(r, " ")) r = *replaced;
  if (auto replaced = kCapitalisedWord.regex().replace_all(r, " ")) r = *replaced;
  for (const auto& word : content_words(r)) {
    if (std::find(kStandaloneFillers.begin(), kStandaloneFillers.end(), word) ==
        kStandaloneFillers.end()) {
      return false;
    }
  }
  return true;
}

bool supports(const Candidate& c) {
  const auto q = content_words(c.evidence_quote);
  const auto a = content_words(c.action_text);
  // With no content words on one side there is nothing to compare, so the candidate gets the
  // benefit of the doubt.
  if (q.empty() || a.empty() || overlap(q, a) > 0) return true;
  // An action may paraphrase its quote: "The card was declined" can support "Update the payment
  // method" without a shared word, because the quote reports a problem.
  return kAskOrProblem.matches(c.evidence_quote);
}

const index::TriageMessage* find_message(const std::vector<index::TriageMessage>& messages,
                                         std::string_view id) {
  for (const auto& m : messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Keeps the named message when the quote is in it, else points at the first message holding it.
void repoint(Candidate& c, const std::vector<index::TriageMessage>& messages) {
  for (const auto& m : messages) {
    if (m.id == c.evidence_message_id && quote_in_message(c.evidence_quote, m)) return;
  }
  // If no message holds the quote, the id stays unchanged and the kAnchor or kVerbatim guard turns
  // the candidate down.
  for (const auto& m : messages) {
    if (quote_in_message(c.evidence_quote, m)) {
      c.evidence_message_id = m.id;
      return;
    }
  }
}

}  // namespace

// An action needs at least two content words beyond the fillers; "Send soon" has at most one.
bool is_sliver(std::string_view action) {
  std::size_t words = 0;
  for (const auto& word : content_words(action)) {
    if (std::find(kSliverFillers.begin(), kSliverFillers.end(), word) == kSliverFillers.end()) {
      ++words;
    }
  }
  return words < 2;
}

bool is_list_step(std::string_view quote) { return kListItem.matches(quote); }

// One dropped line is enough to fail the whole phrase, and so is a phrase that is blank.
bool due_is_supported(std::string_view due, std::string_view conversation) {
  const auto kept = drop_unsupported_lines(due, conversation);
  return kept.dropped == 0 && !trim(kept.text).empty();
}

GuardedCandidates guard_candidates(std::vector<Candidate> candidates,
                                   const std::vector<index::TriageMessage>& messages,
                                   std::string_view conversation,
                                   const std::vector<std::string>& owners) {
  GuardedCandidates out;
  // Worked out at most once, when a candidate first needs it, since it depends only on the
  // messages and owners.
  std::optional<std::set<std::string>> parties;
  for (auto& c : candidates) {
    // This moves the candidate away, so each call must be followed by continue.
    const auto reject = [&](Guard guard) {
      out.rejected.push_back({std::move(c), guard});
    };
    const bool open = c.verdict == ledger::ObligationVerdict::kOpen;
    if (scrub_codes_and_passwords(c.evidence_quote) || scrub_codes_and_passwords(c.action_text)) {
      reject(Guard::kSecret);
      continue;
    }
    if (is_boilerplate(c.evidence_quote)) {
      reject(Guard::kBoilerplate);
      continue;
    }
    if (offer_kind(c.evidence_quote, c.action_text) == OfferKind::kOffer) {
      reject(Guard::kOffer);
      continue;
    }
    if (open && is_report(c.evidence_quote, c.action_text)) {
      reject(Guard::kReport);
      continue;
    }
    // Must come before the lookup: the id may change here, and the subject, sender, recipients and
    // received time below are read from the message it names.
    repoint(c, messages);
    const index::TriageMessage* evidence = find_message(messages, c.evidence_message_id);
    // The null test comes first, and passing this guard also means that noise_class is set.
    if (!evidence || !is_human_or_transactional(*evidence)) {
      reject(Guard::kAnchor);
      continue;
    }
    const std::string subject = evidence->subject.value_or("");
    if (mailtext::noise::simulated(subject)) {
      reject(Guard::kSimulation);
      continue;
    }
    if (lowercase_words(evidence->from_email) ||
        (*evidence->noise_class == "transactional" &&
         failure_or_upsell(c.evidence_quote, subject))) {
      reject(Guard::kStake);
      continue;
    }
    const std::string n = normalize_spaces_lower(c.evidence_quote);
    // Still needed after repoint, which leaves a quote found in no message where it was.
    if (n.size() < 12 ||
        normalize_spaces_lower(message_evidence_text(*evidence)).find(n) == std::string::npos) {
      reject(Guard::kVerbatim);
      continue;
    }
    if (!supports(c)) {
      reject(Guard::kSupports);
      continue;
    }
    if (attendance_only(c.action_text)) {
      reject(Guard::kAttendance);
      continue;
    }
    if (standalone(c.action_text)) {
      reject(Guard::kStandalone);
      continue;
    }
    if (is_list_step(c.evidence_quote)) {
      reject(Guard::kStep);
      continue;
    }
    if (is_sliver(c.action_text)) {
      reject(Guard::kSliver);
      continue;
    }
    // The correction comes before the guards on owed_by, so they judge the name that would be
    // kept.
    if (auto corrected = correct_owed_by(c, *evidence, owners)) {
      c.owed_by = std::move(*corrected);
      ++out.repointed;
    }
    if (open && !evidence->to.empty()) {
      if (!parties) parties = conversation_parties(messages, owners);
      if (has_unknown_word(c.owed_by, *parties, owners)) {
        // An unknown name is forgiven when an owner wrote the message and the quote fits
        // kOwnWorkPattern; the debt then goes to the first owner. A candidate corrected above can
        // be counted in repointed a second time here.
        if (!is_owner(owners, evidence->from_email) ||
            !kOwnWorkPattern.matches(c.evidence_quote)) {
          reject(Guard::kStranger);
          continue;
        }
        if (!owners.empty()) {
          c.owed_by = owners.front();
          ++out.repointed;
        }
      }
    }
    if (strip_token_punctuation(c.owed_by, owners)) {
      reject(Guard::kMachine);
      continue;
    }
    if (open && lacks_debtor(c.owed_by, owners)) {
      reject(Guard::kDebtor);
      continue;
    }
    if (c.due_raw) {
      // An unsupported due phrase costs the candidate its phrase, not its place.
      if (!due_is_supported(*c.due_raw, conversation)) {
        c.due_raw.reset();
      } else {
        // Relative words count from the evidence message: "Friday" in mail received on Wednesday 5
        // March 2025 gives 7 March. A supported phrase that resolves to no day, such as "next
        // week", keeps due_raw and gets no due_at.
        const DueReading due = resolve_due(*c.due_raw, evidence->received_at);
        c.due_at = due.due_at;
        c.due_at_source = due.due_source;
      }
    }
    c.addressed = addressing_of(evidence->to, evidence->cc, owners);
    // Exactly 0.35 passes. Coming last, this reason is given only to candidates that passed the
    // other guards.
    if (c.confidence < 0.35) {
      reject(Guard::kConfidence);
      continue;
    }
    out.accepted.push_back(std::move(c));
  }
  return out;
}

}  // namespace kelm::triage
